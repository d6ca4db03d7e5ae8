// Kernel names for the launch record: the demangled symbol of a kernel's address, read from the
// symbol table of the object that holds it (clang's pretty names drop a function template's
// arguments, which are what tells compiled variants apart).
#include "internal.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vkrt::detail {
namespace {

// st_value -> mangled name. A shared object's or PIE's values are offsets from where it is loaded,
// a fixed-address executable's (ET_EXEC) are the addresses themselves.
struct SymbolTable {
  std::unordered_map<uint64_t, std::string> names;
  bool absolute = false;
};

SymbolTable load_symbols(const char* path) {
  SymbolTable table;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return table;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
    close(fd);
    return table;
  }
  size_t size = static_cast<size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return table;
  const auto* base = static_cast<const unsigned char*>(map);
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
  bool ok = std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
            eh->e_shoff + uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr) <= size;
  if (ok) {
    table.absolute = eh->e_type == ET_EXEC;
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
      if (sh[i].sh_type != SHT_SYMTAB && sh[i].sh_type != SHT_DYNSYM) continue;
      if (sh[i].sh_link >= eh->e_shnum) continue;
      const Elf64_Shdr& strs = sh[sh[i].sh_link];
      if (sh[i].sh_offset + sh[i].sh_size > size || strs.sh_offset + strs.sh_size > size) continue;
      const auto* syms = reinterpret_cast<const Elf64_Sym*>(base + sh[i].sh_offset);
      size_t n = sh[i].sh_size / sizeof(Elf64_Sym);
      for (size_t j = 0; j < n; ++j) {
        if (ELF64_ST_TYPE(syms[j].st_info) != STT_FUNC || syms[j].st_name >= strs.sh_size) continue;
        const char* name = reinterpret_cast<const char*>(base + strs.sh_offset + syms[j].st_name);
        table.names.emplace(syms[j].st_value, name);
      }
    }
  }
  munmap(map, size);
  return table;
}

// "void ns::k<A, 1>(int*, long)" -> "ns::k<A, 1>"
std::string strip_signature(std::string s) {
  if (!s.empty() && s.back() == ')') {
    int depth = 0;
    for (size_t i = s.size(); i-- > 0;) {
      if (s[i] == ')') ++depth;
      if (s[i] == '(' && --depth == 0) {
        s.resize(i);
        break;
      }
    }
  }
  // A template function's demangled name starts with its return type.
  int angle = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<' || s[i] == '(') ++angle;
    if (s[i] == '>' || s[i] == ')') --angle;
    if (s[i] == ' ' && angle == 0) return s.substr(i + 1);
  }
  return s;
}

}  // namespace

std::string symbol_name(const void* fn, const char* fallback) {
  static std::mutex m;
  static std::map<std::string, SymbolTable> tables;
  Dl_info info{};
  if (!dladdr(fn, &info) || !info.dli_fname) return fallback;
  std::lock_guard lock(m);
  auto it = tables.find(info.dli_fname);
  if (it == tables.end()) it = tables.emplace(info.dli_fname, load_symbols(info.dli_fname)).first;
  const auto addr = reinterpret_cast<uintptr_t>(fn);
  const auto bias = reinterpret_cast<uintptr_t>(info.dli_fbase);
  const SymbolTable& t = it->second;
  const auto sym = t.names.find(t.absolute ? addr : addr - bias);
  if (sym == t.names.end()) return fallback;
  int status = 0;
  char* d = abi::__cxa_demangle(sym->second.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !d) return sym->second;
  std::string out = strip_signature(d);
  std::free(d);
  return out;
}

}  // namespace vkrt::detail
