// The PE fields UEFI firmware reads, checked against what the loader stub is built with, and
// those it does not read, whose deviations are warnings.  The
// loader cannot guard them: the firmware acts on them before the loader runs (it jumps to the
// entry point, copies SizeOfHeaders and each section by its sizes, refuses a subsystem other
// than an EFI application).  The builder wrote them from the stub, so verify can.
#include "bootimage.h"
#include "bytes.h"
#include "elf.h"

namespace bootimage {

std::vector<std::string> check_firmware_fields(const Pe_image &pe, std::vector<std::string> *warnings)
{
  std::vector<std::string> faults;
  auto fault = [&](const std::string &s) { faults.push_back("PE: " + s); };
  // Fields that neither the firmware (AAVMF starts the image whatever they hold) nor the loader
  // reads: the stub is built with them right, and a writer that gets them wrong is worth a word.
  auto unread = [&](const std::string &s) {
    if (warnings)
      warnings->push_back("PE: " + s + "; UEFI firmware and the loader do not read it");
  };

  if (pe.subsystem != pe::subsystem_efi_application)
    fault("Subsystem is " + std::to_string(pe.subsystem) + ", expected " + std::to_string(pe::subsystem_efi_application) +
          " (EFI application); UEFI firmware starts no other");
  if (pe.size_of_headers != pe::headers_size)
    fault("SizeOfHeaders is " + hex(pe.size_of_headers) + ", expected " + hex(pe::headers_size) +
          " (the stub's headers fill its first page, where its first section starts)");

  // The sections one behind the other from the headers' end, each on SectionAlignment; all but
  // the last as large in the file as in memory (the last is checked with the image's end).
  uint64_t at = pe::headers_size;
  uint64_t code = 0;
  for (size_t i = 0; i < pe.sections.size(); ++i) {
    const Pe_section &s = pe.sections[i];
    std::string const name = "section " + s.name + ": ";
    if (s.virtual_address != at)
      fault(name + "VirtualAddress is " + hex(s.virtual_address) + ", expected " + hex(at) +
            " (behind the headers or the section before, on SectionAlignment)");
    uint32_t const kind = i == 0 ? pe::scn_code_rx : pe::scn_data_rw;
    if (s.characteristics != kind)
      fault(name + "Characteristics are " + hex(s.characteristics) + ", expected " + hex(kind) +
            (i == 0 ? " (code: execute, read)" : " (initialised data: read, write)"));
    if (i + 1 < pe.sections.size() && s.raw_size != s.virtual_size)
      fault(name + "SizeOfRawData is " + hex(s.raw_size) + ", expected its VirtualSize " + hex(s.virtual_size) +
            " (the stub's sections are as large in the file as in memory)");
    if (s.characteristics & pe::scn_cnt_code)
      code += s.raw_size;
    at = align_up(uint64_t(s.virtual_address) + s.virtual_size, pe.section_alignment);
  }

  const Pe_section &text = pe.sections.front();
  if (pe.size_of_code != code)
    unread("SizeOfCode is " + hex(pe.size_of_code) + ", the code sections hold " + hex(code));
  if (pe.base_of_code != text.virtual_address)
    unread("BaseOfCode is " + hex(pe.base_of_code) + ", expected " + text.name + "'s VirtualAddress " +
           hex(text.virtual_address));
  uint64_t init = 0;
  for (const Pe_section &s : pe.sections)
    if (s.characteristics & pe::scn_cnt_initialized_data)
      init += s.raw_size;
  if (pe.size_of_init_data != init)
    unread("SizeOfInitializedData is " + hex(pe.size_of_init_data) + ", the sections hold " + hex(init));
  // The firmware calls the entry point: an instruction of the code section, on the file bytes
  // it copies.
  uint64_t const text_end = uint64_t(text.virtual_address) + text.raw_size;
  if (pe.entry_point % instruction_size)
    fault("AddressOfEntryPoint " + hex(pe.entry_point) + " is not " + std::to_string(instruction_size) +
          "-byte aligned (the firmware would jump between instructions)");
  else if (pe.entry_point < text.virtual_address || pe.entry_point + instruction_size > text_end)
    fault("AddressOfEntryPoint " + hex(pe.entry_point) + " lies outside the code of " + text.name + " [" +
          hex(text.virtual_address) + ", " + hex(text_end) + ") (the firmware would jump into no code)");
  return faults;
}

} // namespace bootimage
