// The stub's printf engine. One run formats into a buffer inside its own
// context and moves to a heap buffer of twice the needed size only when the
// output outgrows it; the result goes to the console in one OutputString call
// or is handed back as a pool string.
#include "boot/printf.h"

#include "boot/log.h"
#include "boot/util.h"

namespace corvane {

namespace {

// Units built inside the context before anything is allocated.
constexpr size_t INLINE_UNITS = 128;

// The precision value that means "not given".
constexpr size_t LIMIT_UNSET = SIZE_MAX;

// Widths and precisions beyond this are programming errors, as they are for
// the C library's int-typed fields.
constexpr size_t FIELD_MAX = 2147483647;

// State of one formatting run.
struct print_state {
  CHAR16 inline_units[INLINE_UNITS];
  CHAR16* heap_units;  // the buffer after the output outgrew the previous one
  CHAR16* out_units;   // inline_units or heap_units
  size_t n_buf;        // capacity of out_units in units
  size_t n;            // units written; always below n_buf, leaving room for the 0
  EFI_STATUS shown_status;
  const char* format;  // cursor in the format string
  va_list args;
};

// State of one directive or run of literal text.
struct directive_state {
  size_t min_width;
  size_t limit;  // precision: units of a string, or minimum digits of a number
  bool zero_fill;
  bool left_justify;
  bool hash_flag;
  bool wide_arg;
  bool wide64_arg;
  bool precision_seen;
  const char* str;
  const CHAR16* wstr;  // preferred over str when set
  bool signed_conv;
  bool lower_digits;
  UINT8 base;
  char sign_char;
};

// Status texts for "%m", indexed by the status (warnings) or by the error
// code (errors).
constexpr const char* WARNING_TEXTS[] = {
    "Success",          "Unknown glyph", "Delete failure", "Write failure",
    "Buffer too small", "Stale data",    "File system",    "Reset required",
};

constexpr const char* ERROR_TEXTS[] = {
    "Error",
    "Load error",
    "Invalid parameter",
    "Unsupported",
    "Bad buffer size",
    "Buffer too small",
    "Not ready",
    "Device error",
    "Write protected",
    "Out of resources",
    "Volume corrupt",
    "Volume full",
    "No media",
    "Media changed",
    "Not found",
    "Access denied",
    "No response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP error",
    "TFTP error",
    "Protocol error",
    "Incompatible version",
    "Security violation",
    "CRC error",
    "End of media",
    "Reserved (29)",
    "Reserved (30)",
    "End of file",
    "Invalid language",
    "Compromised data",
    "IP address conflict",
    "HTTP error",
};

static_assert(sizeof(WARNING_TEXTS) / sizeof(WARNING_TEXTS[0]) == 8);
static_assert(sizeof(ERROR_TEXTS) / sizeof(ERROR_TEXTS[0]) == 36);

const char* status_text(EFI_STATUS status) {
  if (efi_is_error(status)) {
    const UINT64 code = status & ~EFI_ERROR_BIT;
    return code < sizeof(ERROR_TEXTS) / sizeof(ERROR_TEXTS[0]) ? ERROR_TEXTS[code] : nullptr;
  }
  return status < sizeof(WARNING_TEXTS) / sizeof(WARNING_TEXTS[0]) ? WARNING_TEXTS[status] : nullptr;
}

// Lengths never look past max units, so a precision-bounded argument need
// not be terminated within reach.
size_t bounded_length(const char* s, size_t max) {
  size_t len = 0;
  while (len < max && s[len] != '\0') len++;
  return len;
}

size_t bounded_length(const CHAR16* s, size_t max) {
  size_t len = 0;
  while (len < max && s[len] != u'\0') len++;
  return len;
}

// Each byte becomes one unit by sign extension: 0x80-0xFF turn into
// 0xFF80-0xFFFF.
CHAR16 widen(char byte) { return CHAR16(INT16(static_cast<signed char>(byte))); }

size_t max_size(size_t a, size_t b) { return a > b ? a : b; }

// Makes room for need more units and the terminator that follows them.
void grow_buf(print_state* ctx, size_t need) {
  STUB_ASSERT(INC_SAFE(&need, ctx->n));
  if (need < ctx->n_buf) return;

  // A doubled size past the size type saturates, so that the allocation's
  // own size check halts instead of a wrapped, too small buffer.
  size_t n_buf;
  if (__builtin_mul_overflow(need, size_t{2}, &n_buf)) n_buf = SIZE_MAX;
  CHAR16* units = xnew_array<CHAR16>(n_buf);
  memcpy(units, ctx->out_units, ctx->n * sizeof(CHAR16));
  free(ctx->heap_units);  // the inline buffer is never freed
  ctx->n_buf = n_buf;
  ctx->out_units = ctx->heap_units = units;
}

void push_spaces(print_state* ctx, size_t count) {
  for (size_t i = 0; i < count; i++) ctx->out_units[ctx->n++] = u' ';
}

// Emits limit units of wstr (or of str, widened), padded to min_width.
void push_str(print_state* ctx, directive_state* sp) {
  STUB_ASSERT(sp->str || sp->wstr);

  const size_t padding = sp->min_width > sp->limit ? sp->min_width - sp->limit : 0;
  grow_buf(ctx, sp->limit + padding);

  if (!sp->left_justify) push_spaces(ctx, padding);
  if (sp->wstr)
    for (size_t i = 0; i < sp->limit; i++) ctx->out_units[ctx->n++] = sp->wstr[i];
  else
    for (size_t i = 0; i < sp->limit; i++) ctx->out_units[ctx->n++] = widen(sp->str[i]);
  if (sp->left_justify) push_spaces(ctx, padding);

  STUB_ASSERT(ctx->n < ctx->n_buf);
}

void push_num(print_state* ctx, directive_state* sp, UINT64 value) {
  STUB_ASSERT(IN_SET(sp->base, 10, 16));

  // "%.0d" of 0 prints nothing, not even the padding.
  if (value == 0 && sp->limit == 0) return;

  const char* digit_chars = sp->lower_digits ? "0123456789abcdef" : "0123456789ABCDEF";
  UINT64 magnitude = value;
  if (sp->signed_conv && INT64(value) < 0) {
    sp->sign_char = '-';
    // Negated as unsigned, so the most negative value needs no larger type.
    magnitude = UINT64{0} - value;
  }

  // Least significant first; 64 bits need at most 20 decimal digits.
  char digits[32];
  size_t n_digits = 0;
  do {
    digits[n_digits++] = digit_chars[magnitude % sp->base];
    magnitude /= sp->base;
  } while (magnitude != 0);

  const size_t prefix_len = (sp->sign_char ? 1 : 0) + (sp->hash_flag ? 2 : 0);
  const size_t number_len = max_size(sp->limit, n_digits);
  const size_t total = number_len + prefix_len;
  const size_t field_len = max_size(sp->min_width, total);
  grow_buf(ctx, field_len);

  const bool pad_with_spaces = !sp->zero_fill && sp->min_width > total;
  if (pad_with_spaces && !sp->left_justify) push_spaces(ctx, sp->min_width - total);
  if (sp->sign_char) ctx->out_units[ctx->n++] = widen(sp->sign_char);
  if (sp->hash_flag) {
    ctx->out_units[ctx->n++] = u'0';
    ctx->out_units[ctx->n++] = sp->lower_digits ? u'x' : u'X';
  }
  const size_t zeros = sp->zero_fill ? field_len - prefix_len - n_digits : number_len - n_digits;
  for (size_t i = 0; i < zeros; i++) ctx->out_units[ctx->n++] = u'0';
  while (n_digits > 0) ctx->out_units[ctx->n++] = widen(digits[--n_digits]);
  if (pad_with_spaces && sp->left_justify) push_spaces(ctx, sp->min_width - total);

  STUB_ASSERT(ctx->n < ctx->n_buf);
}

// Reads the decimal number under the cursor into *value; the cursor ends on
// its last digit. Numbers past FIELD_MAX are programming errors.
void parse_field_number(print_state* ctx, size_t* value) {
  size_t number = 0;
  for (;;) {
    const size_t digit = size_t(*ctx->format - '0');
    if (__builtin_mul_overflow(number, size_t{10}, &number) || __builtin_add_overflow(number, digit, &number) ||
        number > FIELD_MAX)
      STUB_ASSERT_NOT_REACHED();
    if (ctx->format[1] < '0' || ctx->format[1] > '9') break;
    ctx->format++;
  }
  *value = number;
}

// A '*' width or precision from the arguments.
void read_star(print_state* ctx, directive_state* sp) {
  const int value = va_arg(ctx->args, int);
  if (sp->precision_seen) {
    if (value >= 0) sp->limit = size_t(value);
    return;
  }
  // A negative width asks for left alignment; its magnitude is computed
  // without negating INT_MIN as an int.
  const INT64 wide = value;
  if (wide < 0) sp->left_justify = true;
  const UINT64 magnitude = wide < 0 ? UINT64(-wide) : UINT64(wide);
  if (magnitude > FIELD_MAX) STUB_ASSERT_NOT_REACHED();
  sp->min_width = size_t(magnitude);
}

// Sets str or wstr to a string argument (or to "(null)") and limit to the
// units to print.
void take_string(directive_state* sp, const char* str, const CHAR16* wstr, bool wide) {
  if (wide && wstr) {
    sp->wstr = wstr;
    sp->limit = bounded_length(wstr, sp->limit);
    return;
  }
  sp->str = (wide || !str) ? "(null)" : str;
  sp->limit = bounded_length(sp->str, sp->limit);
}

// Handles the conversion character under the cursor; false for a character
// that is none.
bool convert(print_state* ctx, directive_state* sp) {
  switch (*ctx->format) {
    case 'c': {
      const CHAR16 unit = CHAR16(va_arg(ctx->args, int));
      sp->wstr = &unit;
      sp->limit = 1;
      push_str(ctx, sp);
      return true;
    }
    case 's':
      if (sp->wide_arg)
        take_string(sp, nullptr, va_arg(ctx->args, const CHAR16*), true);
      else
        take_string(sp, va_arg(ctx->args, const char*), nullptr, false);
      push_str(ctx, sp);
      return true;
    case '%':
      sp->str = "%";
      sp->limit = 1;
      push_str(ctx, sp);
      return true;
    case 'p': {
      const void* pointer = va_arg(ctx->args, void*);
      if (!pointer) {
        sp->limit = LIMIT_UNSET;
        take_string(sp, nullptr, nullptr, false);
        push_str(ctx, sp);
        return true;
      }
      sp->hash_flag = true;
      sp->lower_digits = true;
      sp->base = 16;
      sp->limit = 0;
      push_num(ctx, sp, UINT64(uintptr_t(pointer)));
      return true;
    }
    case 'm': {
      const char* text = status_text(ctx->shown_status);
      if (text) {
        sp->str = text;
        sp->limit = bounded_length(text, LIMIT_UNSET);
        push_str(ctx, sp);
        return true;
      }
      sp->hash_flag = true;
      sp->lower_digits = true;
      sp->base = 16;
      sp->limit = 0;
      push_num(ctx, sp, ctx->shown_status);
      return true;
    }
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X': {
      const char conversion = *ctx->format;
      const bool is_signed = conversion == 'd' || conversion == 'i';
      const bool is_64 = sp->wide_arg || sp->wide64_arg;
      UINT64 value;
      if (is_signed)
        value = is_64 ? UINT64(va_arg(ctx->args, long long)) : UINT64(INT64(va_arg(ctx->args, int)));
      else
        value = is_64 ? UINT64(va_arg(ctx->args, unsigned long long)) : UINT64(va_arg(ctx->args, unsigned));
      sp->signed_conv = is_signed;
      sp->base = (conversion == 'x' || conversion == 'X') ? 16 : 10;
      sp->lower_digits = conversion == 'x';
      if (sp->limit == LIMIT_UNSET) sp->limit = 1;
      push_num(ctx, sp, value);
      return true;
    }
    default:
      return false;
  }
}

// Reads one directive, with the cursor on its '%', and leaves the cursor on
// its conversion character.
void handle_directive(print_state* ctx, directive_state* sp) {
  for (;;) {
    ctx->format++;
    switch (*ctx->format) {
      case ' ':
      case '+':
        sp->sign_char = *ctx->format;
        break;
      case '-':
        sp->left_justify = true;
        break;
      case '#':
        sp->hash_flag = true;
        break;
      case '0':
        if (!sp->precision_seen) {
          sp->zero_fill = true;
          break;
        }
        [[fallthrough]];
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        parse_field_number(ctx, sp->precision_seen ? &sp->limit : &sp->min_width);
        break;
      case '*':
        read_star(ctx, sp);
        break;
      case '.':
        sp->precision_seen = true;
        break;
      case 'h':
        break;
      case 'l':
        if (ctx->format[1] == 'l') {
          sp->wide64_arg = true;
          ctx->format++;
        } else
          sp->wide_arg = true;
        break;
      case 'j':
      case 't':
      case 'z':
        sp->wide_arg = true;
        sp->wide64_arg = false;
        break;
      default:
        // Also the end of the format string inside a directive.
        if (!convert(ctx, sp)) STUB_ASSERT_NOT_REACHED();
        return;
    }
  }
}

}  // namespace

CHAR16* printf_internal(EFI_STATUS status, const char* format, va_list ap, bool allocate) {
  STUB_ASSERT(format);

  print_state ctx = {};
  ctx.out_units = ctx.inline_units;
  ctx.n_buf = INLINE_UNITS;
  ctx.shown_status = status;
  ctx.format = format;
  va_copy(ctx.args, ap);

  while (*ctx.format != '\0') {
    directive_state spec = {};
    spec.limit = LIMIT_UNSET;

    if (*ctx.format == '\n') {
      spec.str = "\r\n";
      spec.limit = 2;
      push_str(&ctx, &spec);
      ctx.format++;
    } else if (*ctx.format != '%') {
      size_t len = 0;
      while (ctx.format[len] != '\0' && ctx.format[len] != '\n' && ctx.format[len] != '%') len++;
      spec.str = ctx.format;
      spec.limit = len;
      push_str(&ctx, &spec);
      ctx.format += len;
    } else {
      handle_directive(&ctx, &spec);
      ctx.format++;
    }
  }
  va_end(ctx.args);

  STUB_ASSERT(ctx.n < ctx.n_buf);
  ctx.out_units[ctx.n++] = u'\0';

  if (!allocate) {
    ST->ConOut->OutputString(ST->ConOut, ctx.out_units);
    free(ctx.heap_units);
    return nullptr;
  }

  // The heap buffer is the result as it is; its capacity may exceed the text.
  if (ctx.heap_units) return ctx.heap_units;

  CHAR16* result = xnew_array<CHAR16>(ctx.n);
  memcpy(result, ctx.inline_units, ctx.n * sizeof(CHAR16));
  return result;
}

CHAR16* format_alloc16(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  CHAR16* result = printf_internal(EFI_SUCCESS, format, ap, /*allocate=*/true);
  va_end(ap);
  return result;
}

}  // namespace corvane
