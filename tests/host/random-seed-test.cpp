// The random seed refresh: its gates, the entropy digest and the two seeds
// derived from it (recomputed here from the inputs with OpenSSL), the file
// rewritten in place, the table installed, the earlier table wiped, and no
// seed material left in memory handed back to the firmware. Runs the whole
// road: image on a data partition, ESP found through the fake disk's GPT,
// seed file on the fake volume of the ESP.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "boot/efivars.h"
#include "boot/log.h"
#include "boot/random-seed.h"
#include "fake-devices.h"
#include "fake-disk.h"
#include "fake-firmware.h"

namespace {

using bytes = std::vector<UINT8>;
using corvane::random_seed_table;
using corvane::RANDOM_SEED_TABLE_GUID;

constexpr EFI_GUID ESP = EFI_SYSTEM_PARTITION_GUID;
constexpr EFI_GUID DATA = efi_guid("0fc63daf-8483-4772-8e79-3d69d8477de4");
constexpr EFI_GUID ESP_UNIQUE = efi_guid("7a9e0c11-2b3d-4e5f-8a6b-7c8d9e0f1a2b");
constexpr EFI_GUID DATA_UNIQUE = efi_guid("7a9e0c11-2b3d-4e5f-8a6b-7c8d9e0f1a2c");
constexpr const char16_t* SEED_PATH = u"loader\\random-seed";

constexpr UINT64 COUNTER = 0x1122334455667788;
constexpr EFI_TIME NOW = {2027, 1, 3, 7, 42, 5, 0, 123456789, 60, 1, 0};

bytes pattern(size_t n, UINT8 start, UINT8 step = 1) {
  bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = UINT8(start + i * step);
  return b;
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes b;
  for (const bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

bytes le64(UINT64 v) {
  bytes b(8);
  for (int i = 0; i < 8; i++) b[size_t(i)] = UINT8(v >> (8 * i));
  return b;
}

bytes sized(const bytes& data) { return cat({le64(data.size()), data}); }

bytes sha256(const bytes& data) {
  bytes out(32);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

bytes pci_node() { return {0x01, 0x01, 0x06, 0x00, 0x00, 0x02}; }
bytes end_node() { return {0x7f, 0xff, 0x04, 0x00}; }

// ---- service replacements ----

struct hooks {
  EFI_STATUS counter_status = EFI_SUCCESS;
  EFI_STATUS time_status = EFI_SUCCESS;
  EFI_STATUS token_read_status = EFI_SUCCESS;  // not success: reading "LoaderSystemToken" fails so
  EFI_STATUS table_allocation_status = EFI_SUCCESS;
  EFI_STATUS install_status = EFI_SUCCESS;
  // What FreePool was handed, as its bytes at the moment of the free.
  std::vector<bytes> freed;
  EFI_STATUS(EFIAPI* get_variable)(const CHAR16*, const EFI_GUID*, UINT32*, UINTN*, void*) = nullptr;
  EFI_STATUS(EFIAPI* allocate_pool)(EFI_MEMORY_TYPE, UINTN, void**) = nullptr;
  EFI_STATUS(EFIAPI* free_pool)(void*) = nullptr;
  EFI_STATUS(EFIAPI* install_table)(const EFI_GUID*, void*) = nullptr;
} h;

EFI_STATUS EFIAPI counter(UINT64* count) {
  if (h.counter_status != EFI_SUCCESS) {
    *count = 0xdeadbeef;  // a failing firmware may leave anything behind
    return h.counter_status;
  }
  *count = COUNTER;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_time(EFI_TIME* time, EFI_TIME_CAPABILITIES* caps) {
  if (caps) ADD_FAILURE() << "GetTime is asked for no capabilities";
  if (h.time_status != EFI_SUCCESS) return h.time_status;
  *time = NOW;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_variable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* size,
                               void* data) {
  if (h.token_read_status != EFI_SUCCESS && std::u16string(name) == u"LoaderSystemToken") return h.token_read_status;
  return h.get_variable(name, guid, attributes, size, data);
}

EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  if (type == EfiACPIReclaimMemory && h.table_allocation_status != EFI_SUCCESS) return h.table_allocation_status;
  return h.allocate_pool(type, size, buffer);
}

EFI_STATUS EFIAPI free_pool(void* p) {
  if (auto info = fake::Firmware::current().pool_allocation(p)) {
    const auto* b = static_cast<const UINT8*>(p);
    h.freed.emplace_back(b, b + info->size);
  }
  return h.free_pool(p);
}

EFI_STATUS EFIAPI install_table(const EFI_GUID* guid, void* table) {
  if (h.install_status != EFI_SUCCESS) return h.install_status;
  return h.install_table(guid, table);
}

// ---- the machine ----

// The image on the data partition of a GPT disk whose ESP carries the volume.
struct machine {
  fake::Firmware fw;
  fake::Disk disk{4096};
  fake::Disk esp{1}, data{1};
  fake::Volume volume;
  EFI_HANDLE esp_handle = nullptr;

  machine() {
    fake::GptLayout layout;
    layout.partitions = {{DATA, DATA_UNIQUE, 40, 1039}, {ESP, ESP_UNIQUE, 1040, 3000}};
    fake::write_gpt(disk.bytes, layout);
    disk.install(fw, cat({pci_node(), end_node()}));
    data.media.LogicalPartition = esp.media.LogicalPartition = 1;
    const EFI_HANDLE data_handle =
        data.install(fw, cat({pci_node(), fake::hard_drive_node(1, 40, 1000, DATA_UNIQUE), end_node()}));
    esp_handle = esp.install(fw, cat({pci_node(), fake::hard_drive_node(2, 1040, 1961, ESP_UNIQUE), end_node()}));
    volume.install(fw, esp_handle);
    fw.loaded_image().DeviceHandle = data_handle;

    h = hooks{};
    auto* bs = fw.boot_services();
    auto* rt = fw.runtime_services();
    bs->GetNextMonotonicCount = counter;
    rt->GetTime = get_time;
    h.get_variable = rt->GetVariable;
    rt->GetVariable = get_variable;
    h.allocate_pool = bs->AllocatePool;
    bs->AllocatePool = allocate_pool;
    h.free_pool = bs->FreePool;
    bs->FreePool = free_pool;
    h.install_table = bs->InstallConfigurationTable;
    bs->InstallConfigurationTable = install_table;
  }

  // An earlier stage's table: a pool block of 4 + seed bytes whose size
  // field says claimed (the seed's length unless given).
  random_seed_table* plant_table(const bytes& seed, std::optional<UINT32> claimed = std::nullopt) {
    void* p = nullptr;
    EXPECT_EQ(h.allocate_pool(EfiACPIReclaimMemory, 4 + seed.size(), &p), EFI_SUCCESS);
    auto* t = static_cast<random_seed_table*>(p);
    t->size = claimed.value_or(UINT32(seed.size()));
    memcpy(t->seed, seed.data(), seed.size());
    EXPECT_EQ(h.install_table(&RANDOM_SEED_TABLE_GUID, t), EFI_SUCCESS);
    return t;
  }
};

// ---- the cases ----

enum class rng : UINT8 { none, ok, not_ready, failing };

struct seed_case {
  const char* name;
  std::optional<bytes> previous = std::nullopt;          // an earlier stage's seed
  std::optional<UINT32> previous_claims = std::nullopt;  // its size field, when it lies
  rng rng_state = rng::ok;
  bool secure_boot = false;
  std::optional<size_t> token = std::nullopt;           // "LoaderSystemToken" bytes
  std::optional<bytes> loader_features = std::nullopt;  // "LoaderFeatures"
  std::optional<size_t> file = 100;                     // the seed file's size; none: no file
  std::function<void(machine&)> arrange = nullptr;
  // Expected: whether the file was rewritten, whether a table came out,
  // the messages (none: a silent run).
  bool rewritten = true;
  bool installed = true;
  std::vector<std::string> messages = {};
  std::vector<std::string> file_calls = {};  // checked when given
};

const bytes RNG_BYTES = pattern(32, 0x40);
const bytes PREVIOUS_BYTES = pattern(600, 0xa1, 3);

bytes token_bytes(size_t n) { return pattern(n, 0x81, 5); }
bytes file_bytes(size_t n) { return pattern(n, 0x13, 7); }

// The digest the stub must reach, from the inputs as the case sets them up.
bytes expected_digest(const seed_case& c, bool rng_delivered, bool token_used, bool counter_works,
                      bool time_works) {
  bytes msg(std::begin("corvane-boot random seed label v1"), std::end("corvane-boot random seed label v1") - 1);
  const bool previous_trusted = c.previous && c.previous_claims.value_or(UINT32(c.previous->size())) <= 512;
  msg = cat({msg, previous_trusted ? sized(*c.previous) : le64(0)});
  msg = cat({msg, rng_delivered ? sized(RNG_BYTES) : le64(0)});
  msg = cat({msg, token_used ? sized(token_bytes(*c.token)) : le64(0)});
  msg = cat({msg, sized(file_bytes(*c.file))});
  msg = cat({msg, le64(8), le64(counter_works ? COUNTER : 0)});
  const auto* now = reinterpret_cast<const UINT8*>(&NOW);
  msg = cat({msg, time_works ? sized(bytes(now, now + 16)) : le64(0)});
  return sha256(msg);
}

void run(const seed_case& c) {
  SCOPED_TRACE(c.name);
  machine m;
  random_seed_table* previous = nullptr;
  if (c.previous) previous = m.plant_table(*c.previous, c.previous_claims);
  if (c.rng_state == rng::ok) m.fw.install_rng(RNG_BYTES);
  if (c.rng_state == rng::not_ready) m.fw.install_rng(RNG_BYTES, EFI_NOT_READY);
  if (c.rng_state == rng::failing) m.fw.install_rng(RNG_BYTES, EFI_DEVICE_ERROR);
  if (c.secure_boot) m.fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 6, {1});
  if (c.token) m.fw.set_variable(u"LoaderSystemToken", corvane::LOADER_GUID, 6, token_bytes(*c.token));
  if (c.loader_features) m.fw.set_variable(u"LoaderFeatures", corvane::LOADER_GUID, 6, *c.loader_features);
  if (c.file) m.volume.files[SEED_PATH] = file_bytes(*c.file);
  if (c.arrange) c.arrange(m);

  corvane::refresh_random_seed(&m.fw.loaded_image());

  // Messages: exactly the expected ones, each on its own line, or silence.
  const std::string console = m.fw.console_text_utf8();
  if (c.messages.empty()) EXPECT_EQ(console, "");
  for (const std::string& msg : c.messages) EXPECT_NE(console.find(msg), std::string::npos) << console;
  // The RNG's failure is a warning (yellow), everything else an error (light red).
  for (const auto& segment : m.fw.console_segments()) {
    const std::string text(segment.text.begin(), segment.text.end());
    if (text.find("random_seed") == std::string::npos && text.find("acquire_rng") == std::string::npos &&
        text.find("acquire_system_token") == std::string::npos)
      continue;
    EXPECT_EQ(segment.attribute, text.find("RNG data") != std::string::npos ? UINTN(EFI_YELLOW) : UINTN(EFI_LIGHTRED))
        << text;
  }

  const bool previous_trusted = c.previous && c.previous_claims.value_or(UINT32(c.previous->size())) <= 512;
  const bool rng_delivered = c.rng_state == rng::ok;
  const bool token_used = c.token && *c.token > 0 && h.token_read_status == EFI_SUCCESS;
  const bytes digest = c.file ? expected_digest(c, rng_delivered, token_used, h.counter_status == EFI_SUCCESS,
                                                h.time_status == EFI_SUCCESS)
                              : bytes(32);
  const bytes file_seed = sha256(cat({digest, {0x00}}));
  const bytes table_seed = sha256(cat({digest, {0x01}}));

  if (c.file) {
    const bytes& now = m.volume.files[SEED_PATH];
    ASSERT_EQ(now.size(), *c.file) << "the file keeps its length";
    if (c.rewritten) {
      EXPECT_EQ(bytes(now.begin(), now.begin() + 32), file_seed);
      EXPECT_EQ(bytes(now.begin() + 32, now.end()), bytes(*c.file - 32, 0));
    } else if (c.file_calls.empty()) {
      EXPECT_EQ(now, file_bytes(*c.file));
    }
  }
  if (!c.file_calls.empty()) EXPECT_EQ(m.volume.file_calls, c.file_calls);

  auto* table = static_cast<random_seed_table*>(m.fw.configuration_table(RANDOM_SEED_TABLE_GUID));
  if (c.installed) {
    ASSERT_NE(table, nullptr);
    ASSERT_NE(table, previous);
    EXPECT_EQ(table->size, 32u);
    EXPECT_EQ(bytes(table->seed, table->seed + 32), table_seed);
    EXPECT_NE(file_seed, table_seed);
    auto info = m.fw.pool_allocation(table);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size, 36u);
    EXPECT_EQ(info->type, EfiACPIReclaimMemory);
    if (previous) {
      EXPECT_FALSE(m.fw.pool_allocation(previous)) << "the earlier table is freed";
      // Freed with its seed and size zeroed; of one whose size field lies
      // only that field is known to be its own, so only that is cleared.
      // Nothing beyond its buffer is written (the fake's guard bytes would
      // report it when it is freed).
      bytes wiped(4 + c.previous->size(), 0);
      if (!previous_trusted) std::copy(c.previous->begin(), c.previous->end(), wiped.begin() + 4);
      EXPECT_NE(std::find(h.freed.begin(), h.freed.end(), wiped), h.freed.end()) << "the earlier table was freed wiped";
    }
    m.fw.release_pool(table);
  } else {
    EXPECT_EQ(table, previous);
    if (previous) m.fw.release_pool(previous);
  }

  // Nothing secret went back to the firmware: no freed block holds a
  // 16-byte run of the RNG bytes, the token, the old file, the old table
  // or either new seed.
  std::vector<bytes> secrets = {RNG_BYTES, file_seed, table_seed};
  if (c.token && *c.token >= 16) secrets.push_back(token_bytes(*c.token));
  if (c.file && *c.file >= 16) secrets.push_back(file_bytes(*c.file));
  if (c.previous && c.previous->size() >= 16 && previous_trusted) secrets.push_back(*c.previous);
  for (const bytes& freed : h.freed)
    for (const bytes& secret : secrets)
      for (size_t i = 0; i + 16 <= secret.size(); i += 8)
        EXPECT_EQ(std::search(freed.begin(), freed.end(), secret.begin() + long(i), secret.begin() + long(i) + 16),
                  freed.end())
            << "a freed block of " << freed.size() << " bytes holds seed material";
}

const std::vector<std::string> FULL_REWRITE_100 = {"SetPosition(0)", "SetPosition(32)", "Write(68)", "Flush",
                                                   "SetPosition(0)", "Write(32)",       "Flush"};

TEST(RandomSeed, GatesAndOutcomes) {
  const bytes features_bit6_8 = {0x40, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<seed_case> cases = {
      {.name = "RNG, file of 100 bytes: seed, zero tail, same length", .file_calls = FULL_REWRITE_100},
      {.name = "file of exactly 32 bytes: no tail written",
       .file = 32,
       .file_calls = {"SetPosition(0)", "Write(32)", "Flush"}},
      {.name = "file of 32768 bytes", .file = 32768},
      {.name = "file of 31 bytes", .file = 31, .rewritten = false, .installed = false,
       .messages = {"Random seed file is too short."}},
      {.name = "file of 32769 bytes", .file = 32769, .rewritten = false, .installed = false,
       .messages = {"Random seed file is too large."}},
      {.name = "no seed file", .file = std::nullopt, .rewritten = false, .installed = false},
      {.name = "write-protected volume",
       .arrange = [](machine& m) { m.volume.read_only = true; },
       .rewritten = false,
       .installed = false},
      {.name = "no RNG, no table, Secure Boot on: nothing at all",
       .rng_state = rng::none,
       .secure_boot = true,
       .token = 64,
       .arrange = [](machine& m) { m.volume.read_only = true; },  // an open would show as a write-protect
       .rewritten = false,
       .installed = false},
      {.name = "no RNG, no table, Secure Boot off, no token: ends at the token",
       .rng_state = rng::none,
       .rewritten = false,
       .installed = false},
      {.name = "no RNG, no table, token of 31 bytes: too weak",
       .rng_state = rng::none,
       .token = 31,
       .rewritten = false,
       .installed = false},
      {.name = "no RNG, no table, token of 32 bytes", .rng_state = rng::none, .token = 32},
      {.name = "RNG not ready counts as none, silently", .rng_state = rng::not_ready, .token = 40},
      {.name = "failing RNG warns and goes on", .rng_state = rng::failing, .token = 40,
       .messages = {"Failed to acquire RNG data, proceeding without: "}},
      {.name = "failing RNG, weak token", .rng_state = rng::failing, .token = 8, .rewritten = false,
       .installed = false, .messages = {"Failed to acquire RNG data, proceeding without: "}},
      {.name = "token of 8 bytes with RNG: hashed", .token = 8},
      {.name = "token unreadable: reported, absent",
       .token = 40,
       .arrange = [](machine&) { h.token_read_status = EFI_DEVICE_ERROR; },
       .messages = {"Failed to read LoaderSystemToken EFI variable: "}},
      {.name = "earlier table of 16 bytes and RNG: hashed, then wiped and freed", .previous = pattern(16, 0xc0)},
      {.name = "earlier table of 32 bytes is firmware entropy",
       .previous = pattern(32, 0xc0),
       .rng_state = rng::none,
       .secure_boot = true},
      {.name = "earlier table of 16 bytes is not",
       .previous = pattern(16, 0xc0),
       .rng_state = rng::none,
       .secure_boot = true,
       .rewritten = false,
       .installed = false},
      {.name = "earlier table of 512 bytes: hashed", .previous = bytes(PREVIOUS_BYTES.begin(), PREVIOUS_BYTES.begin() + 512)},
      {.name = "earlier table claiming 600 bytes in a 16-byte buffer: not read, not wiped beyond",
       .previous = pattern(16, 0xc0),
       .previous_claims = 600},
      {.name = "earlier table claiming 600 bytes is no firmware entropy",
       .previous = pattern(16, 0xc0),
       .previous_claims = 600,
       .rng_state = rng::none,
       .token = 16,
       .rewritten = false,
       .installed = false},
      {.name = "LoaderFeatures of 8 bytes with bit 6: the loader did it",
       .loader_features = features_bit6_8,
       .arrange = [](machine& m) { m.disk.failing_reads[1] = EFI_DEVICE_ERROR; },
       .rewritten = false,
       .installed = false},
      {.name = "LoaderFeatures of 4 bytes with bit 6 does not count", .loader_features = bytes{0x40, 0, 0, 0}},
      {.name = "LoaderFeatures of 8 bytes, every other bit", .loader_features = bytes{0xbf, 0xff, 0xff, 0xff, 0xff,
                                                                                      0xff, 0xff, 0xff}},
      {.name = "monotonic counter fails without firmware entropy",
       .rng_state = rng::none,
       .token = 32,
       .arrange = [](machine&) { h.counter_status = EFI_DEVICE_ERROR; },
       .rewritten = false,
       .installed = false,
       .messages = {"Failed to acquire UEFI monotonic counter: "}},
      {.name = "monotonic counter fails with RNG: zeros hashed",
       .arrange = [](machine&) { h.counter_status = EFI_DEVICE_ERROR; }},
      {.name = "GetTime fails: no time hashed", .arrange = [](machine&) { h.time_status = EFI_UNSUPPORTED; }},
      {.name = "short write of the seed",
       .file = 32,
       .arrange = [](machine& m) { m.volume.write_limit = 16; },
       .rewritten = false,
       .installed = false,
       .messages = {"Short write on random seed file."},
       .file_calls = {"SetPosition(0)", "Write(32)"}},
      {.name = "short write of the tail",
       .arrange = [](machine& m) { m.volume.write_limit = 50; },
       .rewritten = false,
       .installed = false,
       .messages = {"Short write on random seed file."},
       .file_calls = {"SetPosition(0)", "SetPosition(32)", "Write(68)"}},
      {.name = "tail write fails: no seed written, no table",
       .arrange = [](machine& m) { m.volume.failing_calls = {{"Write", 0, EFI_VOLUME_FULL}}; },
       .rewritten = false,
       .installed = false,
       .messages = {"Failed to write random seed file: "},
       .file_calls = {"SetPosition(0)", "SetPosition(32)", "Write(68)"}},
      {.name = "seed write fails",
       .arrange = [](machine& m) { m.volume.failing_calls = {{"Write", 1, EFI_DEVICE_ERROR}}; },
       .rewritten = false,
       .installed = false,
       .messages = {"Failed to write random seed file: "},
       .file_calls = {"SetPosition(0)", "SetPosition(32)", "Write(68)", "Flush", "SetPosition(0)", "Write(32)"}},
      {.name = "flush of the tail fails",
       .arrange = [](machine& m) { m.volume.failing_calls = {{"Flush", 0, EFI_DEVICE_ERROR}}; },
       .rewritten = false,
       .installed = false,
       .messages = {"Failed to flush random seed file: "},
       .file_calls = {"SetPosition(0)", "SetPosition(32)", "Write(68)", "Flush"}},
      {.name = "flush of the seed fails: no table",
       .arrange = [](machine& m) { m.volume.failing_calls = {{"Flush", 1, EFI_DEVICE_ERROR}}; },
       .rewritten = false,
       .installed = false,
       .messages = {"Failed to flush random seed file: "},
       .file_calls = FULL_REWRITE_100},
      {.name = "first seek fails",
       .arrange = [](machine& m) { m.volume.failing_calls = {{"SetPosition", 0, EFI_DEVICE_ERROR}}; },
       .rewritten = false,
       .installed = false,
       .messages = {"Failed to seek to beginning of random seed file: "},
       .file_calls = {"SetPosition(0)"}},
      {.name = "seek to the tail fails",
       .arrange = [](machine& m) { m.volume.failing_calls = {{"SetPosition", 1, EFI_DEVICE_ERROR}}; },
       .rewritten = false,
       .installed = false,
       .messages = {"Failed to seek to offset of random seed file: "},
       .file_calls = {"SetPosition(0)", "SetPosition(32)"}},
      {.name = "seek back after the tail fails",
       .arrange = [](machine& m) { m.volume.failing_calls = {{"SetPosition", 2, EFI_DEVICE_ERROR}}; },
       .rewritten = false,
       .installed = false,
       .messages = {"Failed to seek to beginning of random seed file: "},
       .file_calls = {"SetPosition(0)", "SetPosition(32)", "Write(68)", "Flush", "SetPosition(0)"}},
      {.name = "read fails",
       .arrange = [](machine& m) { m.volume.failing_reads = {SEED_PATH}; },
       .rewritten = false,
       .installed = false,
       .messages = {"Failed to read random seed file: "}},
      {.name = "short read",
       .arrange = [](machine& m) { m.volume.read_limit = 60; },
       .rewritten = false,
       .installed = false,
       .messages = {"Short read on random seed file."},
       .file_calls = {}},
      {.name = "read brings nothing",
       .arrange = [](machine& m) { m.volume.empty_reads = {SEED_PATH}; },
       .rewritten = false,
       .installed = false,
       .messages = {"Short read on random seed file."}},
      {.name = "file information fails",
       .arrange = [](machine& m) { m.volume.failing_info = {SEED_PATH}; },
       .rewritten = false,
       .installed = false,
       .messages = {"Failed to get file info for random seed: "}},
      {.name = "open fails otherwise",
       .arrange = [](machine& m) { m.volume.failing_opens = {{SEED_PATH, EFI_DEVICE_ERROR}}; },
       .rewritten = false,
       .installed = false,
       .messages = {"Failed to open random seed file: "}},
      {.name = "open fails and leaves a handle: closed too",
       .arrange =
           [](machine& m) {
             m.volume.failing_opens = {{SEED_PATH, EFI_DEVICE_ERROR}};
             m.volume.failed_open_leaves_handle = true;
           },
       .rewritten = false,
       .installed = false,
       .messages = {"Failed to open random seed file: "}},
      {.name = "table allocation fails after the file was rewritten",
       .arrange = [](machine&) { h.table_allocation_status = EFI_OUT_OF_RESOURCES; },
       .installed = false,
       .messages = {"Failed to allocate EFI table for random seed: "}},
      {.name = "install fails: the new table is wiped and freed, the earlier one stays",
       .previous = pattern(32, 0xc0),
       .arrange = [](machine&) { h.install_status = EFI_OUT_OF_RESOURCES; },
       .installed = false,
       .messages = {"Failed to install EFI table for random seed: "}},
      {.name = "image without a device handle",
       .arrange = [](machine& m) { m.fw.loaded_image().DeviceHandle = nullptr; },
       .rewritten = false,
       .installed = false},
      {.name = "ESP without a file system",
       .arrange = [](machine& m) { m.volume.open_volume_status = EFI_UNSUPPORTED; },
       .rewritten = false,
       .installed = false},
      {.name = "no ESP on the disk: primary and backup headers unreadable",
       .arrange =
           [](machine& m) {
             m.disk.failing_reads[1] = EFI_DEVICE_ERROR;
             m.disk.failing_reads[4095] = EFI_DEVICE_ERROR;
           },
       .rewritten = false,
       .installed = false},
  };
  for (const seed_case& c : cases) run(c);
}

TEST(RandomSeed, NullArgumentsAreCallerErrors) {
  fake::Firmware fw;
  EXPECT_THROW(corvane::refresh_random_seed(nullptr), fake::halted);
  corvane::asserting = false;
  EXPECT_THROW(corvane::process_random_seed(nullptr), fake::halted);
  corvane::asserting = false;
}

}  // namespace
