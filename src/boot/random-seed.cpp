#include "boot/random-seed.h"

#include "boot/efivars.h"
#include "boot/file-util.h"
#include "boot/gpt.h"
#include "boot/util.h"
#include "fundamental/sha256.h"

namespace corvane {

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "lengths are hashed as little-endian words as they lie");

// The first thing hashed: names this derivation, no NUL, no length.
constexpr char SEED_LABEL[] = "corvane-boot random seed label v1";
constexpr size_t SEED_LABEL_SIZE = sizeof(SEED_LABEL) - 1;
static_assert(SEED_LABEL_SIZE == 33);

constexpr UINT8 FILE_SEED_SUFFIX = 0x00;
constexpr UINT8 TABLE_SEED_SUFFIX = 0x01;

constexpr UINT64 SEED_FILE_OPEN_MODE = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;

// Zeroes memory that held seed material; the barrier keeps the compiler
// from dropping stores to memory that is about to be freed.
void wipe(void* p, size_t n) {
  if (!p || n == 0) return;
  memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Feeds a u64 length and then that many bytes.
void hash_sized(sha256_ctx* ctx, const void* data, UINT64 size) {
  sha256_process_bytes(&size, sizeof(size), ctx);
  if (size) sha256_process_bytes(data, size, ctx);
}

// SHA-256(digest, then one byte).
void derive_seed(const UINT8 digest[32], UINT8 suffix, UINT8 out[32]) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_process_bytes(digest, 32, &ctx);
  sha256_process_bytes(&suffix, 1, &ctx);
  sha256_final_digest(&ctx, out);
  wipe(&ctx, sizeof(ctx));
}

random_seed_table* find_previous_table() {
  for (UINTN i = 0; i < ST->NumberOfTableEntries; i++)
    if (ST->ConfigurationTable[i].VendorGuid == RANDOM_SEED_TABLE_GUID)
      return static_cast<random_seed_table*>(ST->ConfigurationTable[i].VendorTable);
  return nullptr;
}

// 32 bytes from the firmware RNG with its default algorithm; false (and
// *out wiped) when there are none. Only an RNG that fails for a reason
// other than not being ready yet is worth a warning.
bool acquire_rng(UINT8 out[RANDOM_SEED_SIZE]) {
  EFI_GUID guid = efi_guid_v<EFI_RNG_PROTOCOL>;
  EFI_RNG_PROTOCOL* rng = nullptr;
  if (BS->LocateProtocol(&guid, nullptr, reinterpret_cast<void**>(&rng)) != EFI_SUCCESS || !rng) return false;
  const EFI_STATUS err = rng->GetRNG(rng, nullptr, RANDOM_SEED_SIZE, out);
  if (err == EFI_SUCCESS) return true;
  wipe(out, RANDOM_SEED_SIZE);
  if (err != EFI_NOT_READY) log_warning_status(err, "Failed to acquire RNG data, proceeding without: %m");
  return false;
}

// "LoaderSystemToken" in a pool buffer, or null (absent, unreadable or
// empty; the last two are reported).
void* acquire_system_token(size_t* ret_size) {
  void* token = nullptr;
  size_t size = 0;
  const EFI_STATUS err = efivar_get_raw(&LOADER_GUID, u"LoaderSystemToken", &token, &size);
  if (err == EFI_NOT_FOUND) return nullptr;
  if (err != EFI_SUCCESS) {
    log_error_status(err, "Failed to read LoaderSystemToken EFI variable: %m");
    return nullptr;
  }
  if (size == 0) {
    free(token);
    log_error("System token too short, ignoring.");
    return nullptr;
  }
  *ret_size = size;
  return token;
}

// Everything one refresh holds; released and wiped on every way out.
struct seed_refresh {
  sha256_ctx ctx;
  UINT8 digest[32] = {};
  UINT8 file_seed[RANDOM_SEED_SIZE] = {};
  UINT8 rng_bytes[RANDOM_SEED_SIZE] = {};
  void* token = nullptr;
  size_t token_size = 0;
  EFI_FILE_PROTOCOL* handle = nullptr;
  EFI_FILE_INFO* info = nullptr;
  UINT8* file = nullptr;
  UINT64 file_size = 0;
  random_seed_table* new_table = nullptr;  // set while not installed

  seed_refresh() { sha256_init(&ctx); }
  ~seed_refresh() {
    wipe(&ctx, sizeof(ctx));
    wipe(digest, sizeof(digest));
    wipe(file_seed, sizeof(file_seed));
    wipe(rng_bytes, sizeof(rng_bytes));
    wipe(token, token_size);
    free(token);
    wipe(file, file_size);
    free(file);
    free(info);
    if (new_table) {
      wipe(new_table, sizeof(random_seed_table) + RANDOM_SEED_SIZE);
      (void)BS->FreePool(new_table);
    }
    if (handle) (void)handle->Close(handle);
  }
  seed_refresh(const seed_refresh&) = delete;
  seed_refresh& operator=(const seed_refresh&) = delete;

  // Writes n bytes at the file's current position; false after reporting.
  bool write(const void* data, UINTN n) {
    UINTN written = n;
    const EFI_STATUS err = handle->Write(handle, &written, data);
    if (err != EFI_SUCCESS) {
      log_error_status(err, "Failed to write random seed file: %m");
      return false;
    }
    if (written != n) {
      log_error("Short write on random seed file.");
      return false;
    }
    return flush();
  }
  bool flush() {
    const EFI_STATUS err = handle->Flush(handle);
    if (err != EFI_SUCCESS) {
      log_error_status(err, "Failed to flush random seed file: %m");
      return false;
    }
    return true;
  }
  bool seek_to_start() {
    const EFI_STATUS err = handle->SetPosition(handle, 0);
    if (err != EFI_SUCCESS) {
      log_error_status(err, "Failed to seek to beginning of random seed file: %m");
      return false;
    }
    return true;
  }
};

}  // namespace

void process_random_seed(EFI_FILE_PROTOCOL* root_dir) {
  STUB_ASSERT(root_dir);
  seed_refresh s;
  EFI_STATUS err;

  sha256_process_bytes(SEED_LABEL, SEED_LABEL_SIZE, &s.ctx);

  // A table left by an earlier stage. One that claims more than the
  // trusted maximum is not read: nothing says its buffer is that large.
  random_seed_table* previous = find_previous_table();
  bool firmware_entropy = false;
  if (previous && previous->size <= RANDOM_SEED_TABLE_TRUSTED_MAX) {
    hash_sized(&s.ctx, previous->seed, previous->size);
    firmware_entropy = previous->size >= RANDOM_SEED_SIZE;
  } else {
    hash_sized(&s.ctx, nullptr, 0);
  }

  if (acquire_rng(s.rng_bytes)) {
    firmware_entropy = true;
    hash_sized(&s.ctx, s.rng_bytes, sizeof(s.rng_bytes));
    wipe(s.rng_bytes, sizeof(s.rng_bytes));
  } else {
    // Neither an earlier stage's seed nor the RNG: under Secure Boot what is
    // left (the file on the disk, a variable) is not enough to credit a new
    // seed to, so nothing is refreshed.
    if (!firmware_entropy && secure_boot_is_on()) return;
    hash_sized(&s.ctx, nullptr, 0);
  }

  s.token = acquire_system_token(&s.token_size);
  if (!s.token) {
    if (!firmware_entropy) return;
    hash_sized(&s.ctx, nullptr, 0);
  } else {
    if (s.token_size < RANDOM_SEED_SIZE && !firmware_entropy) return;
    hash_sized(&s.ctx, s.token, s.token_size);
  }
  wipe(s.token, s.token_size);
  free(s.token);
  s.token = nullptr;
  s.token_size = 0;

  err = root_dir->Open(root_dir, &s.handle, u"\\loader\\random-seed", SEED_FILE_OPEN_MODE, 0);
  if (err != EFI_SUCCESS) {
    // A handle the firmware left behind with its failure is closed too.
    if (err != EFI_NOT_FOUND && err != EFI_WRITE_PROTECTED)
      log_error_status(err, "Failed to open random seed file: %m");
    return;
  }

  err = get_file_info(s.handle, &s.info);
  if (err != EFI_SUCCESS) {
    log_error_status(err, "Failed to get file info for random seed: %m");
    return;
  }
  const UINT64 size = s.info->FileSize;
  if (size < RANDOM_SEED_FILE_SIZE_MIN) {
    log_error("Random seed file is too short.");
    return;
  }
  if (size > RANDOM_SEED_FILE_SIZE_MAX) {
    log_error("Random seed file is too large.");
    return;
  }

  s.file = static_cast<UINT8*>(xmalloc(size));
  s.file_size = size;
  UINTN read = size;
  err = s.handle->Read(s.handle, &read, s.file);
  if (err != EFI_SUCCESS) {
    log_error_status(err, "Failed to read random seed file: %m");
    return;
  }
  if (read != size) {
    log_error("Short read on random seed file.");
    return;
  }

  hash_sized(&s.ctx, s.file, size);
  // From here on the buffer is the zero tail written behind the new seed.
  wipe(s.file, size);

  if (!s.seek_to_start()) return;

  UINT64 counter = 0;
  err = BS->GetNextMonotonicCount(&counter);
  if (err != EFI_SUCCESS) {
    if (!firmware_entropy) {
      log_error_status(err, "Failed to acquire UEFI monotonic counter: %m");
      return;
    }
    counter = 0;
  }
  hash_sized(&s.ctx, &counter, sizeof(counter));

  EFI_TIME now = {};
  if (RT->GetTime(&now, nullptr) == EFI_SUCCESS)
    hash_sized(&s.ctx, &now, sizeof(now));
  else
    hash_sized(&s.ctx, nullptr, 0);

  sha256_final_digest(&s.ctx, s.digest);
  derive_seed(s.digest, FILE_SEED_SUFFIX, s.file_seed);

  if (size > RANDOM_SEED_SIZE) {
    err = s.handle->SetPosition(s.handle, RANDOM_SEED_SIZE);
    if (err != EFI_SUCCESS) {
      log_error_status(err, "Failed to seek to offset of random seed file: %m");
      return;
    }
    if (!s.write(s.file, size - RANDOM_SEED_SIZE)) return;
    if (!s.seek_to_start()) return;
  }
  if (!s.write(s.file_seed, sizeof(s.file_seed))) return;

  void* memory = nullptr;
  err = BS->AllocatePool(EfiACPIReclaimMemory, sizeof(random_seed_table) + RANDOM_SEED_SIZE, &memory);
  if (err != EFI_SUCCESS || !memory) {
    log_error_status(err, "Failed to allocate EFI table for random seed: %m");
    return;
  }
  s.new_table = static_cast<random_seed_table*>(memory);
  s.new_table->size = RANDOM_SEED_SIZE;
  derive_seed(s.digest, TABLE_SEED_SUFFIX, s.new_table->seed);

  err = BS->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, s.new_table);
  if (err != EFI_SUCCESS) {
    log_error_status(err, "Failed to install EFI table for random seed: %m");
    return;
  }
  s.new_table = nullptr;  // the kernel's now

  // The earlier table is out of the firmware's list: nothing must find its
  // seed again. Of a table too large to trust only its size field is
  // known to exist.
  if (previous) {
    if (previous->size <= RANDOM_SEED_TABLE_TRUSTED_MAX) wipe(previous->seed, previous->size);
    previous->size = 0;
    (void)BS->FreePool(previous);
  }
}

void refresh_random_seed(EFI_LOADED_IMAGE_PROTOCOL* loaded_image) {
  STUB_ASSERT(loaded_image);
  if (!loaded_image->DeviceHandle) return;

  // The boot loader before the stub refreshed the seed already.
  void* features = nullptr;
  size_t features_size = 0;
  if (efivar_get_raw(&LOADER_GUID, u"LoaderFeatures", &features, &features_size) == EFI_SUCCESS) {
    UINT64 bits = 0;
    const bool exact = features_size == sizeof(bits);
    if (exact) memcpy(&bits, features, sizeof(bits));
    free(features);
    if (exact && (bits & LOADER_FEATURE_RANDOM_SEED)) return;
  }

  const EFI_HANDLE esp = partition_open(EFI_SYSTEM_PARTITION_GUID, loaded_image->DeviceHandle);
  if (!esp) return;
  EFI_FILE_PROTOCOL* root = nullptr;
  if (open_volume(esp, &root) != EFI_SUCCESS) return;
  process_random_seed(root);
  (void)root->Close(root);
}

}  // namespace corvane
