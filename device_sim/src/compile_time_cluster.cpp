// Compile-time cluster dimensions (CUDA C++ Programming Guide, "Thread Block
// Clusters": __cluster_dims__). nvcc records them in the kernel's metadata
// and the driver reads them at launch; in the simulated build the seam's
// BRISK_CLUSTER_DIMS(x, y, z) places the kernel's code in the section
// "brisk_cluster_dims_x_y_z", and this file finds, from the shared object's
// section headers (read once per kernel), which such section holds the
// kernel's address.
#include "compile_time_cluster.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace brisk_sim {

namespace {

constexpr char kPrefix[] = "brisk_cluster_dims_";

struct Declared {
  DeclaredCluster kind = DeclaredCluster::none;
  dim3 dims{1, 1, 1};
};

bool read_at(int fd, void* out, size_t bytes, off_t offset) {
  return pread(fd, out, bytes, offset) == ssize_t(bytes);
}

Declared parse_section_name(const char* name) {
  unsigned x = 0, y = 0, z = 0;
  int used = 0;
  Declared d;
  d.kind = DeclaredCluster::unreadable;
  if (std::sscanf(name + sizeof kPrefix - 1, "%u_%u_%u%n", &x, &y, &z, &used) == 3 &&
      name[sizeof kPrefix - 1 + size_t(used)] == '\0') {
    d.kind = DeclaredCluster::declared;
    d.dims = dim3(x, y, z);
  }
  return d;
}

// The section of the object file `path`, loaded at `load_bias`, that holds
// `address`, if its name starts with kPrefix.
Declared look_up(const char* path, uintptr_t load_bias, uintptr_t address) {
  Declared found;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return found;
  Elf64_Ehdr header;
  if (read_at(fd, &header, sizeof header, 0) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
      header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_shentsize == sizeof(Elf64_Shdr)) {
    size_t count = header.e_shnum;
    size_t names_index = header.e_shstrndx;
    Elf64_Shdr first;
    if (read_at(fd, &first, sizeof first, off_t(header.e_shoff))) {
      if (count == 0) count = first.sh_size;  // extended numbering
      if (names_index == SHN_XINDEX) names_index = first.sh_link;
    }
    std::vector<Elf64_Shdr> sections(count);
    if (count != 0 && names_index < count &&
        read_at(fd, sections.data(), count * sizeof(Elf64_Shdr), off_t(header.e_shoff))) {
      const Elf64_Shdr& names_section = sections[names_index];
      std::string names(names_section.sh_size, '\0');
      if (read_at(fd, names.data(), names.size(), off_t(names_section.sh_offset))) {
        const uintptr_t offset = address - load_bias;
        for (const Elf64_Shdr& s : sections) {
          if (!(s.sh_flags & SHF_EXECINSTR) || offset < s.sh_addr || offset >= s.sh_addr + s.sh_size ||
              s.sh_name >= names.size())
            continue;
          const char* name = names.c_str() + s.sh_name;
          if (std::strncmp(name, kPrefix, sizeof kPrefix - 1) == 0) found = parse_section_name(name);
          break;
        }
      }
    }
  }
  close(fd);
  return found;
}

std::mutex cache_mutex;
std::map<const void*, Declared> cache;

}  // namespace

DeclaredCluster compile_time_cluster_dims(const void* function, dim3& dims) {
  std::lock_guard<std::mutex> lock(cache_mutex);
  auto it = cache.find(function);
  if (it == cache.end()) {
    Declared d;
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(function, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) && map && info.dli_fname)
      d = look_up(info.dli_fname, uintptr_t(map->l_addr), reinterpret_cast<uintptr_t>(function));
    it = cache.emplace(function, d).first;
  }
  dims = it->second.dims;
  return it->second.kind;
}

}  // namespace brisk_sim
