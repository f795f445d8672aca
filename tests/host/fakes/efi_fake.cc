// The fake UEFI firmware and the host stand-ins for the gnu-efi library functions.
#include "efi_fake.h"
#include "region.h"

#include <stdarg.h>
#include <string.h>
#include <gtest/gtest.h>

// The firmware entry points below are plain functions with no context argument for the fake, so
// they find its state through this pointer. The constructor sets it and the destructor clears it.
Efi_fake *Efi_fake::current;

namespace {

// Returns a reference, so there is nothing to hand back when no fake is alive: the failure is
// recorded first, then the process is aborted.
Efi_fake &fake()
{
  if (!Efi_fake::current) {
    ADD_FAILURE() << "UEFI call without an Efi_fake";
    abort();
  }
  return *Efi_fake::current;
}

// Library functions rely on InitializeLib having run first.
Efi_fake &lib()
{
  Efi_fake &f = fake();
  // An early call is counted and still served, so a test can check calls_before_init afterwards. A
  // null lib_system_table is what marks the library as not initialised.
  if (!f.lib_system_table)
    ++f.calls_before_init;
  return f;
}

bool same_guid(EFI_GUID const &a, EFI_GUID const &b) { return memcmp(&a, &b, sizeof(a)) == 0; }

// Encodes one 16-bit unit as one, two or three bytes. For 0x20ac the last branch gives 0xe2, 0x82,
// 0xac.
void append_utf8(std::string &out, uint32_t c)
{
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xc0 | (c >> 6));
    out += char(0x80 | (c & 0x3f));
  } else {
    out += char(0xe0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3f));
    out += char(0x80 | (c & 0x3f));
  }
}

// Shared by Print's %r and StatusToString, so both show the same text for a status.
std::u16string status_text(EFI_STATUS status)
{
  switch (status) {
  case EFI_SUCCESS: return u"Success";
  case EFI_UNSUPPORTED: return u"Unsupported";
  case EFI_DEVICE_ERROR: return u"Device Error";
  case EFI_NOT_STARTED: return u"Not started";
  case EFI_INVALID_PARAMETER: return u"Invalid Parameter";
  default: break;
  }
  // The longest result is "Status " plus 16 hex digits, 23 characters and a terminator, which
  // fits. On a 64-bit target EFI_NOT_FOUND has the top bit set and reads "Status
  // 800000000000000e".
  char buffer[40];
  snprintf(buffer, sizeof(buffer), "Status %llx", (unsigned long long)status);
  return std::u16string(buffer, buffer + strlen(buffer));
}

EFI_STATUS EFIAPI fake_exit_boot_services(EFI_HANDLE image, UINTN map_key)
{
  Efi_fake &f = fake();
  // The hook runs before the call is recorded and before a status is chosen, so it sees exit_calls
  // without this call and can still queue the answer to it.
  if (f.on_exit)
    f.on_exit();
  f.exit_calls.emplace_back(image, map_key);
  if (f.exit_statuses.empty())
    return f.exit_status;
  EFI_STATUS status = f.exit_statuses.front();
  f.exit_statuses.pop_front();
  return status;
}

// Nothing is really allocated and *address is left as the caller set it. A test whose code goes on
// to use the pages must have memory at that address itself.
EFI_STATUS EFIAPI fake_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                      UINTN pages, EFI_PHYSICAL_ADDRESS *address)
{
  Efi_fake &f = fake();
  f.allocations.push_back({type, memory_type, pages, *address});
  if (f.allocate_status.empty())
    return EFI_SUCCESS;
  EFI_STATUS status = f.allocate_status.front();
  f.allocate_status.pop_front();
  return status;
}

// Returns to the caller, where real firmware would restart the machine, so that the test can go on
// and inspect resets.
EFI_STATUS EFIAPI fake_reset_system(EFI_RESET_TYPE type, EFI_STATUS, UINTN, CHAR16 *)
{
  fake().resets.push_back(type);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_read_key_stroke(SIMPLE_INPUT_INTERFACE *self, EFI_INPUT_KEY *key)
{
  Efi_fake &f = fake();
  EXPECT_EQ(self, &f.con_in);
  ++f.key_reads;
  if (f.keys.empty()) {
    // Code that waits for a key (the exit path's prompt) would spin for ever on an empty queue:
    // after many empty reads in a row the wait fails the test and is ended with a key.
    if (++f.empty_key_reads < 100000)
      return EFI_NOT_READY;
    ADD_FAILURE() << "waited for a key that the test never provided";
    f.empty_key_reads = 0;
    key->ScanCode = 0;
    key->UnicodeChar = '\r';
    return EFI_SUCCESS;
  }
  // A scripted key breaks the run of empty reads, so the limit above applies to one uninterrupted
  // wait and not to the whole test. With that limit, 99999 empty reads answer EFI_NOT_READY and
  // the next one ends the wait.
  f.empty_key_reads = 0;
  Efi_fake::Key_read r = f.keys.front();
  f.keys.pop_front();
  *key = r.key;
  // The scripted status is returned along with the key, so an entry can also play a read that
  // fails.
  return r.status;
}

EFI_STATUS EFIAPI fake_output_string(SIMPLE_TEXT_OUTPUT_INTERFACE *self, CHAR16 *text)
{
  Efi_fake &f = fake();
  EXPECT_EQ(self, &f.con_out);
  std::u16string s;
  // Bounded, so that a missing terminator shows as a long entry instead of a stray read.
  for (unsigned i = 0; text[i] && i < 16; ++i)
    s += char16_t(text[i]);
  // The text is recorded even when output_status is an error, so a test can see what was
  // attempted.
  f.output.push_back(s);
  return f.output_status;
}

EFI_STATUS EFIAPI fake_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 mode,
                                  UINTN *size, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info)
{
  Efi_fake &f = fake();
  EXPECT_EQ(self, &f.gop);
  f.queried.push_back(mode);
  // This check comes before the range check: a device that is not started gives EFI_NOT_STARTED
  // for any mode number, and a call to SetMode lifts that.
  if (!f.gop_started)
    return EFI_NOT_STARTED;
  if (mode >= f.modes.size())
    return EFI_INVALID_PARAMETER;
  Efi_fake::Gop_mode &m = f.modes[mode];
  // A mode with an error status leaves *size and *info untouched. Otherwise *info points into
  // modes itself, so it holds only until that vector is changed, for instance by set_gop.
  if (EFI_ERROR(m.status))
    return m.status;
  *size = sizeof(m.info);
  *info = &m.info;
  return m.status;
}

// Name and vendor GUID must both match, and the first such entry answers.
EFI_STATUS EFIAPI fake_get_variable(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *size, VOID *data)
{
  Efi_fake &f = fake();
  std::u16string wanted;
  for (const CHAR16 *p = name; *p; ++p)
    wanted += char16_t(*p);
  for (Efi_fake::Variable const &v : f.variables) {
    if (v.name != wanted || !same_guid(v.guid, *guid))
      continue;
    if (attributes)
      *attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    // The needed size is reported without touching data, which lets a caller ask first and then
    // retry: for a 4-byte value and *size 2, *size becomes 4 and the status is
    // EFI_BUFFER_TOO_SMALL.
    if (*size < v.value.size()) {
      *size = v.value.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    *size = v.value.size();
    memcpy(data, v.value.data(), v.value.size());
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// Accepts any mode number and just records it; gop_mode and current_info keep what set_gop stored.
EFI_STATUS EFIAPI fake_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 mode)
{
  Efi_fake &f = fake();
  EXPECT_EQ(self, &f.gop);
  f.set_modes.push_back(mode);
  f.gop_started = true;
  return EFI_SUCCESS;
}

} // namespace

// Links the tables to each other and to the fake functions. The pointers lead into this very
// object, which is why it must stay in place and cannot be copied. Services not assigned here stay
// null from the members' initialisers.
Efi_fake::Efi_fake()
{
  EXPECT_EQ(current, nullptr) << "two Efi_fake objects alive";
  current = this;
  boot_services.ExitBootServices = fake_exit_boot_services;
  boot_services.AllocatePages = fake_allocate_pages;
  con_in.ReadKeyStroke = fake_read_key_stroke;
  con_out.OutputString = fake_output_string;
  system_table.BootServices = &boot_services;
  runtime_services.ResetSystem = fake_reset_system;
  runtime_services.GetVariable = fake_get_variable;
  system_table.RuntimeServices = &runtime_services;
  system_table.ConIn = &con_in;
  system_table.ConOut = &con_out;
  gop.QueryMode = fake_query_mode;
  gop.SetMode = fake_set_mode;
  gop.Mode = &gop_mode;
  // Info keeps pointing at this member, so set_gop changes the current mode's information by
  // overwriting the contents.
  gop_mode.Info = &current_info;
  gop_mode.SizeOfInfo = sizeof(current_info);
}

Efi_fake::~Efi_fake()
{
  // From here on a firmware or library call ends in fake()'s abort instead of reaching a destroyed
  // object.
  current = nullptr;
  // efi.init installed the claimer of the firmware that is going away.
  boot_memory.claimer = nullptr;
}

void Efi_fake::add_descriptor(uint32_t type, uint64_t start, uint64_t pages)
{
  EFI_MEMORY_DESCRIPTOR d{};
  d.Type = type;
  d.PhysicalStart = start;
  d.VirtualStart = 0;
  d.NumberOfPages = pages;
  size_t at = memory_map.size();
  // With the default stride of 48 and a 40-byte descriptor, bytes 40 to 47 of each entry keep
  // 0xee, so code that steps by the structure's size instead of the stride reads garbage. Growing
  // the vector may also move it, which invalidates a map pointer handed out earlier.
  memory_map.resize(at + desc_size, 0xee);   // the stride's padding is not zero
  // A stride shorter than the descriptor (a firmware fault some tests make) keeps only its
  // first bytes, as such a firmware's map would.
  memcpy(memory_map.data() + at, &d, desc_size < sizeof(d) ? desc_size : sizeof(d));
}

void Efi_fake::add_config_table(EFI_GUID guid, uint64_t address)
{
  config_tables.push_back({ guid, reinterpret_cast<void *>(uintptr_t(address)) });
  // Both fields are refreshed after each addition because push_back may have moved the array. The
  // system table is thus current at once, even after efi.init.
  system_table.NumberOfTableEntries = config_tables.size();
  system_table.ConfigurationTable = config_tables.data();
}

void Efi_fake::set_gop(std::vector<Gop_mode> const &m, UINT32 current_mode, uint64_t fb_base,
                       uint64_t fb_size)
{
  gop_present = true;
  modes = m;
  gop_mode.MaxMode = UINT32(m.size());
  gop_mode.Mode = current_mode;
  // at() throws when current_mode is not an index into the list, so the Mode record cannot
  // describe a mode that is not there.
  current_info = m.at(current_mode).info;
  gop_mode.FrameBufferBase = fb_base;
  gop_mode.FrameBufferSize = fb_size;
}

void Efi_fake::init_efi() { efi.init(image, &system_table); }

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_mode_info(uint32_t width, uint32_t height,
                                                   EFI_GRAPHICS_PIXEL_FORMAT format,
                                                   uint32_t pixels_per_line)
{
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  info.HorizontalResolution = width;
  info.VerticalResolution = height;
  info.PixelFormat = format;
  // Zero stands for a line without padding. A framebuffer whose lines are longer than the visible
  // width needs the value passed explicitly.
  info.PixelsPerScanLine = pixels_per_line ? pixels_per_line : width;
  return info;
}

// ---- gnu-efi library stand-ins (C symbols, as in libefi.a).

extern "C" {

// Goes through fake() and not lib(), since this is the call that sets the pointer lib() checks
// for.
VOID InitializeLib(EFI_HANDLE image, EFI_SYSTEM_TABLE *table)
{
  Efi_fake &f = fake();
  f.lib_image = image;
  f.lib_system_table = table;
}

// The subset of gnu-efi's format language: flags '-' and '0', a width, 'l' for 64-bit
// arguments (32-bit otherwise); %d %u %x %X %c, %s (CHAR16 text), %a (CHAR8 text),
// %r (status as text), %%.
UINTN Print(CONST CHAR16 *fmt, ...)
{
  Efi_fake &f = lib();
  va_list args;
  va_start(args, fmt);
  std::string out;
  for (const CHAR16 *p = fmt; *p; ++p) {
    if (*p != '%') {
      append_utf8(out, *p);
      continue;
    }
    ++p;
    bool left = false, zero = false, is_long = false;
    unsigned width = 0;
    // A zero counts as a flag only ahead of the width digits: "%08x" gives zero fill and width 8,
    // while in "%10x" the 1 ends this loop and the width becomes 10.
    for (;; ++p) {
      if (*p == '-') left = true;
      else if (*p == '0' && width == 0) zero = true;
      else break;
    }
    while (*p >= '0' && *p <= '9')
      width = width * 10 + (*p++ - '0');
    if (*p == 'l') {
      is_long = true;
      ++p;
    }
    std::string item;
    char buffer[32];
    switch (*p) {
    case 'd':
      // The argument must be fetched with the width the caller passed, hence the two va_arg types;
      // both are then widened to fit one format string.
      snprintf(buffer, sizeof(buffer), "%lld",
               is_long ? (long long)va_arg(args, INT64) : (long long)va_arg(args, INT32));
      item = buffer;
      break;
    case 'u':
      snprintf(buffer, sizeof(buffer), "%llu",
               is_long ? (unsigned long long)va_arg(args, UINT64)
                       : (unsigned long long)va_arg(args, UINT32));
      item = buffer;
      break;
    case 'x':
    case 'X':
      snprintf(buffer, sizeof(buffer), *p == 'x' ? "%llx" : "%llX",
               is_long ? (unsigned long long)va_arg(args, UINT64)
                       : (unsigned long long)va_arg(args, UINT32));
      item = buffer;
      break;
    case 'c':
      // A CHAR16 passed through the ellipsis is promoted to int, so it is fetched as int and
      // narrowed again.
      append_utf8(item, CHAR16(va_arg(args, int)));
      break;
    case 's':
      for (const CHAR16 *s = va_arg(args, const CHAR16 *); *s; ++s)
        append_utf8(item, *s);
      break;
    case 'a':
      item = va_arg(args, const char *);
      break;
    case 'r':
      for (char16_t c : status_text(va_arg(args, EFI_STATUS)))
        append_utf8(item, c);
      break;
    case '%':
      item = "%";
      break;
    default:
      ADD_FAILURE() << "Print: conversion not handled by the fake";
      break;
    }
    // Padding is applied once, here, for every conversion. '-' wins over '0': the fill on the
    // right is always spaces. An item longer than the width is kept whole.
    if (item.size() < width)
      item = left ? item + std::string(width - item.size(), ' ')
                  : std::string(width - item.size(), zero ? '0' : ' ') + item;
    out += item;
  }
  va_end(args);
  f.printed += out;
  return out.size();
}

EFI_STATUS LibGetSystemConfigurationTable(EFI_GUID *guid, VOID **table)
{
  Efi_fake &f = lib();
  EFI_SYSTEM_TABLE *st = f.lib_system_table;
  // Without a system table the loop is skipped and the answer is EFI_NOT_FOUND. If a GUID was
  // added twice, the first entry wins.
  for (UINTN i = 0; st && i < st->NumberOfTableEntries; ++i) {
    if (same_guid(st->ConfigurationTable[i].VendorGuid, *guid)) {
      *table = st->ConfigurationTable[i].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_MEMORY_DESCRIPTOR *LibMemoryMap(UINTN *count, UINTN *map_key, UINTN *desc_size,
                                    UINT32 *desc_version)
{
  Efi_fake &f = lib();
  // A null return is how failure is reported, and none of the outputs are written in that case.
  if (f.memory_map_fails)
    return nullptr;
  *count = f.desc_size ? f.memory_map.size() / f.desc_size : 0;
  *map_key = f.map_key;
  *desc_size = f.desc_size;
  *desc_version = f.desc_version;
  // Never null on success, even for an empty map.
  void *map = f.memory_map.empty() ? static_cast<void *>(&f.map_key) : f.memory_map.data();
  // The map is the fake's own storage, not a copy. Its entries lie desc_size apart: three of them
  // at 48 bytes make 144 bytes and a count of 3.
  return static_cast<EFI_MEMORY_DESCRIPTOR *>(map);
}

EFI_STATUS LibLocateProtocol(EFI_GUID *guid, VOID **interface)
{
  Efi_fake &f = lib();
  // The GUID macro is a brace initialiser, so it needs a variable before it can be compared.
  EFI_GUID gop_guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
  if (f.gop_present && same_guid(*guid, gop_guid)) {
    *interface = &f.gop;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

VOID StatusToString(CHAR16 *buffer, EFI_STATUS status)
{
  // Called just for its check that InitializeLib has run; the text does not depend on the fake.
  lib();
  std::u16string s = status_text(status);
  for (size_t i = 0; i < s.size(); ++i)
    buffer[i] = s[i];
  // The buffer's size is not known here: the caller must provide room for the text and this
  // terminator, at most 24 units with the texts of status_text.
  buffer[s.size()] = 0;
}

} // extern "C"
