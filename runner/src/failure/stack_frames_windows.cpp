// The Windows side of stack_frames.hpp; stack_frames.cpp is the POSIX side.
//
// Return addresses come from RtlCaptureStackBackTrace, which walks the unwind
// tables every x64 program has. Names come from the COFF symbol table that
// GCC's linker leaves in the executable unless it is stripped: the function
// that holds an address, demangled. Source lines would need the program's
// DWARF, which neither the system's DbgHelp (it reads PDB files) nor a
// libbacktrace for this toolchain reads here, so frames carry no file or line.
// Addresses outside the executable (system DLLs) stay unnamed rather than
// being given the name of whatever symbol happens to lie below them.
#include "failure/stack_frames.hpp"

#include <windows.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testrun::detail {
namespace {

constexpr std::size_t SYMBOL_RECORD_SIZE = 18;  // IMAGE_SIZEOF_SYMBOL
constexpr std::uint16_t FUNCTION_TYPE = 0x20;   // DTYPE_FUNCTION in the derived-type bits

struct FunctionSymbol {
    std::uintptr_t address;  // where the function starts in this process
    std::string name;        // as the linker has it (mangled)
};

struct SymbolTable {
    std::uintptr_t image_start = 0;
    std::uintptr_t image_end = 0;
    std::vector<FunctionSymbol> functions;  // sorted by address
    std::string error;                      // why there are none, when there are none
};

std::string demangle(const std::string& name) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
    if (status == 0 && demangled) return demangled.get();
    return name;
}

template <class T>
std::optional<T> read_at(const std::string& file, std::size_t offset) {
    if (offset > file.size() || file.size() - offset < sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, file.data() + offset, sizeof(T));
    return value;
}

std::optional<std::string> read_whole_file(const std::wstring& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::wstring executable_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// Reads the function symbols of the running executable's file, placed where
// the image was loaded.
SymbolTable load_symbol_table() {
    SymbolTable table;
    const auto base = reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr));
    const std::optional<std::string> file = read_whole_file(executable_path());
    if (!file) {
        table.error = "the executable file cannot be read";
        return table;
    }
    const auto pe_offset = read_at<std::uint32_t>(*file, offsetof(IMAGE_DOS_HEADER, e_lfanew));
    if (!pe_offset || read_at<std::uint32_t>(*file, *pe_offset) != IMAGE_NT_SIGNATURE) {
        table.error = "the executable file is no PE image";
        return table;
    }
    const std::size_t header_offset = *pe_offset + 4;
    const auto header = read_at<IMAGE_FILE_HEADER>(*file, header_offset);
    const auto optional =
        read_at<IMAGE_OPTIONAL_HEADER64>(*file, header_offset + sizeof(IMAGE_FILE_HEADER));
    if (!header || !optional) {
        table.error = "the executable file is no PE image";
        return table;
    }
    table.image_start = base;
    table.image_end = base + optional->SizeOfImage;
    if (header->PointerToSymbolTable == 0 || header->NumberOfSymbols == 0) {
        table.error = "the executable has no symbol table (it was stripped)";
        return table;
    }

    std::vector<std::uint32_t> section_starts;  // relative virtual addresses
    const std::size_t sections_offset =
        header_offset + sizeof(IMAGE_FILE_HEADER) + header->SizeOfOptionalHeader;
    for (std::size_t i = 0; i < header->NumberOfSections; ++i) {
        const auto section = read_at<IMAGE_SECTION_HEADER>(
            *file, sections_offset + i * sizeof(IMAGE_SECTION_HEADER));
        if (!section) break;
        section_starts.push_back(section->VirtualAddress);
    }

    const std::size_t symbols_offset = header->PointerToSymbolTable;
    const std::size_t strings_offset =
        symbols_offset + std::size_t{header->NumberOfSymbols} * SYMBOL_RECORD_SIZE;
    for (std::size_t i = 0; i < header->NumberOfSymbols; ++i) {
        const std::size_t at = symbols_offset + i * SYMBOL_RECORD_SIZE;
        if (at + SYMBOL_RECORD_SIZE > file->size()) break;
        const auto value = *read_at<std::uint32_t>(*file, at + 8);
        const auto section = *read_at<std::int16_t>(*file, at + 12);
        const auto type = *read_at<std::uint16_t>(*file, at + 14);
        const auto aux_count = static_cast<unsigned char>((*file)[at + 17]);
        if ((type & 0xF0) == FUNCTION_TYPE && section > 0 &&
            static_cast<std::size_t>(section) <= section_starts.size()) {
            std::string name;
            if (*read_at<std::uint32_t>(*file, at) == 0) {  // a long name, in the string table
                const std::size_t name_at = strings_offset + *read_at<std::uint32_t>(*file, at + 4);
                if (name_at < file->size()) name = file->c_str() + name_at;
            } else {
                name.assign(file->data() + at, ::strnlen(file->data() + at, 8));
            }
            table.functions.push_back(
                FunctionSymbol{base + section_starts[static_cast<std::size_t>(section) - 1] + value,
                               std::move(name)});
        }
        i += aux_count;
    }
    std::sort(table.functions.begin(), table.functions.end(),
              [](const FunctionSymbol& left, const FunctionSymbol& right) {
                  return left.address < right.address;
              });
    if (table.functions.empty()) table.error = "the executable's symbol table names no function";
    return table;
}

const SymbolTable& symbol_table() {
    static const SymbolTable table = load_symbol_table();
    return table;
}

}  // namespace

std::size_t capture_return_addresses(void** frames, std::size_t capacity) noexcept {
    const auto count = static_cast<DWORD>(std::min<std::size_t>(capacity, 0xFFFF));
    return ::RtlCaptureStackBackTrace(0, count, frames, nullptr);
}

std::vector<StackFrame> resolve_return_address(void* address) {
    const SymbolTable& table = symbol_table();
    // A return address points past the call; one byte back lies in the call.
    const auto pc = reinterpret_cast<std::uintptr_t>(address) - 1;
    if (pc < table.image_start || pc >= table.image_end) return {StackFrame{}};
    const auto after = std::upper_bound(
        table.functions.begin(), table.functions.end(), pc,
        [](std::uintptr_t value, const FunctionSymbol& symbol) { return value < symbol.address; });
    if (after == table.functions.begin()) return {StackFrame{}};
    return {StackFrame{demangle(std::prev(after)->name), "", 0}};
}

std::string why_frames_cannot_be_named() {
    const SymbolTable& table = symbol_table();
    if (table.error.empty()) return {};
    return "note: the frames cannot be named: " + table.error;
}

}  // namespace testrun::detail
