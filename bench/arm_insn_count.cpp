// Counts the guest instructions that qemu-user executed inside one shared object, from its log
// read on standard input (through a pipe, so the log never reaches the disk):
//
//   qemu-arm -d nochain,exec,in_asm,strace -D /dev/fd/3 PROGRAM ... 3>&1 >/dev/null |
//     arm_insn_count --module alac_dec_lumo_v2.so [--symbols NM_OUTPUT] [--samples N]
//
// The log, as qemu 7.2 writes it:
// - "IN: ..." opens a translated block, one "0xADDR:  ..." line per guest instruction, ended by
//   an empty line; with nochain the block runs right after it is translated, so the next
//   "Trace" line at its address gives the block's key (address and flags);
// - "Trace N: 0xHOST [CS_BASE/PC/FLAGS/CFLAGS] ..." for every executed block;
// - with strace, "PID openat(...,"PATH",...) = FD" and then "PID mmap2(NULL,LEN,...,FD,0) =
//   0xBASE", the first mapping of the object: its whole image lies at BASE..BASE + LEN.
// Every executed block whose address lies in that image adds its instruction count, to the
// total and to the function (from `nm -S -n` of the object) holding its first instruction.
// With -singlestep every block is one instruction, which checks the block sizes.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct Function {
  uint64_t start = 0;
  uint64_t end = 0;
  std::string name;
  uint64_t instructions = 0;
  uint64_t blocks = 0;
};

struct Image {
  std::string module;  // a file name the openat path ends with
  int64_t fd = -1;     // from the object's openat; -1 until then
  uint64_t base = 0;
  uint64_t size = 0;  // 0 until mapped
  bool contains(uint64_t pc) const { return size != 0 && pc - base < size; }
};

// "void (anonymous namespace)::f<12>(int const*, int)" -> "(anonymous namespace)::f<12>".
std::string short_name(std::string name) {
  if (!name.empty() && name.back() == ')') {
    int depth = 0;
    for (size_t i = name.size(); i-- > 0;) {
      if (name[i] == ')') ++depth;
      if (name[i] == '(' && --depth == 0) {
        name.resize(i);
        break;
      }
    }
  }
  const size_t space = name.find(' ');
  if (space != std::string::npos && name.compare(0, space + 1, "(anonymous ") != 0 &&
      name.find('(') > space) {
    name.erase(0, space + 1);  // a template's return type
  }
  return name;
}

std::vector<Function> read_symbols(const char* path) {
  std::vector<Function> out;
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) {
    std::perror(path);
    std::exit(2);
  }
  char line[4096];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // "ADDR SIZE TYPE NAME"; symbols without a size are labels, not functions.
    char* p = line;
    char* q = nullptr;
    const uint64_t addr = std::strtoull(p, &q, 16);
    if (q == p || *q != ' ') continue;
    p = q + 1;
    const uint64_t size = std::strtoull(p, &q, 16);
    if (q == p || *q != ' ' || (q[1] != 't' && q[1] != 'T' && q[1] != 'W' && q[1] != 'w')) continue;
    std::string name = q + 3;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    out.push_back(
        Function{addr & ~uint64_t{1}, (addr & ~uint64_t{1}) + size, short_name(name), 0, 0});
  }
  std::fclose(f);
  std::sort(out.begin(), out.end(),
            [](const Function& a, const Function& b) { return a.start < b.start; });
  return out;
}

Function* function_at(std::vector<Function>& fns, uint64_t offset) {
  auto it = std::upper_bound(fns.begin(), fns.end(), offset,
                             [](uint64_t o, const Function& f) { return o < f.start; });
  if (it == fns.begin()) return nullptr;
  --it;
  return offset < it->end ? &*it : nullptr;
}

bool starts_with(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// "PID openat(AT_FDCWD,"PATH",...) = FD" for the object, and its first mmap2 after that.
void read_syscall(const char* line, Image* image) {
  if (image->size != 0) return;
  const char* eq = std::strrchr(line, '=');
  if (eq == nullptr) return;
  if (const char* open = std::strstr(line, " openat("); open != nullptr && image->fd < 0) {
    const char* q1 = std::strchr(open, '"');
    const char* q2 = q1 != nullptr ? std::strchr(q1 + 1, '"') : nullptr;
    if (q2 == nullptr) return;
    const std::string path(q1 + 1, q2);
    const std::string& m = image->module;
    if (path.size() >= m.size() && path.compare(path.size() - m.size(), m.size(), m) == 0 &&
        (path.size() == m.size() || path[path.size() - m.size() - 1] == '/')) {
      const int64_t fd = std::strtoll(eq + 1, nullptr, 10);
      if (fd >= 0) image->fd = fd;
    }
    return;
  }
  if (const char* map = std::strstr(line, " mmap2(NULL,"); map != nullptr && image->fd >= 0) {
    // mmap2(NULL,LEN,PROT,FLAGS,FD,OFFSET)
    const char* p = map + std::strlen(" mmap2(NULL,");
    const uint64_t len = std::strtoull(p, nullptr, 10);
    const char* args[3] = {nullptr, nullptr, nullptr};  // after PROT, FLAGS, FD
    int n = 0;
    for (const char* c = p; *c != '\0' && *c != ')' && n < 3; ++c) {
      if (*c == ',') args[n++] = c + 1;
    }
    if (n < 3 || std::strtoll(args[2], nullptr, 10) != image->fd) return;
    image->base = std::strtoull(eq + 1, nullptr, 16);
    image->size = len;
  }
}

// "Trace N: 0xHOST [CS_BASE/PC/FLAGS/CFLAGS] SYMBOL": PC and FLAGS.
bool read_trace(const char* line, uint64_t* pc, uint64_t* flags) {
  const char* b = std::strchr(line, '[');
  if (b == nullptr) return false;
  const char* s1 = std::strchr(b, '/');
  if (s1 == nullptr) return false;
  char* end = nullptr;
  *pc = std::strtoull(s1 + 1, &end, 16);
  if (*end != '/') return false;
  *flags = std::strtoull(end + 1, nullptr, 16);
  return true;
}

void usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s --module FILE_NAME [--symbols NM_S_N_OUTPUT] [--samples N] [--top K]\n"
               "  reads a qemu-user log (-d nochain,exec,in_asm,strace) on standard input\n",
               self);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Image image;
  const char* symbols = nullptr;
  double samples = 0;
  size_t top = 12;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage(argv[0]);
    if (a == "--module") {
      image.module = argv[++i];
    } else if (a == "--symbols") {
      symbols = argv[++i];
    } else if (a == "--samples") {
      samples = std::strtod(argv[++i], nullptr);
    } else if (a == "--top") {
      top = std::strtoul(argv[++i], nullptr, 10);
    } else {
      usage(argv[0]);
    }
  }
  if (image.module.empty()) usage(argv[0]);
  std::vector<Function> fns;
  if (symbols != nullptr) fns = read_symbols(symbols);

  // Block sizes by (address, flags); the block just translated waits for its first Trace line.
  std::unordered_map<uint64_t, uint32_t> sizes;
  sizes.reserve(1 << 16);
  uint64_t pending_pc = 0;
  uint32_t pending_size = 0;
  bool in_block = false;
  bool have_pending = false;
  uint64_t total = 0;
  uint64_t blocks = 0;
  uint64_t unknown = 0;  // executed blocks inside the object whose size the log never gave
  uint64_t outside = 0;  // instructions in the object outside every function

  static char buf[1 << 20];
  std::setvbuf(stdin, buf, _IOFBF, sizeof buf);
  std::vector<char> line(1 << 16);
  while (std::fgets(line.data(), static_cast<int>(line.size()), stdin) != nullptr) {
    const char* l = line.data();
    if (in_block) {
      if (l[0] == '0' && l[1] == 'x') {
        if (pending_size == 0) pending_pc = std::strtoull(l, nullptr, 16);
        ++pending_size;
        continue;
      }
      in_block = false;
      have_pending = pending_size != 0;
      continue;
    }
    // A system call's log line is finished only when it returns, so another thread's line may
    // run on at its end: "PID futex(...,Trace 0: ...".
    const char* trace = starts_with(l, "Trace ") ? l : std::strstr(l, "Trace ");
    if (trace != nullptr) {
      uint64_t pc = 0;
      uint64_t flags = 0;
      if (!read_trace(trace, &pc, &flags) || !image.contains(pc)) continue;
      const uint64_t key = (pc << 32) ^ flags;
      if (have_pending && pending_pc == pc) {
        sizes[key] = pending_size;
        have_pending = false;
      }
      const auto it = sizes.find(key);
      if (it == sizes.end()) {
        ++unknown;
        continue;
      }
      total += it->second;
      ++blocks;
      if (!fns.empty()) {
        Function* f = function_at(fns, pc - image.base);
        if (f != nullptr) {
          f->instructions += it->second;
          ++f->blocks;
        } else {
          outside += it->second;
        }
      }
      continue;
    }
    if (starts_with(l, "IN:")) {
      in_block = true;
      pending_size = 0;
      have_pending = false;
      continue;
    }
    if (std::strstr(l, " openat(") != nullptr || std::strstr(l, " mmap2(") != nullptr) {
      read_syscall(l, &image);
    }
  }

  if (image.size == 0) {
    std::fprintf(stderr, "%s: %s was never mapped (is strace in the log items?)\n", argv[0],
                 image.module.c_str());
    return 1;
  }
  std::printf("module %s at 0x%" PRIx64 "..0x%" PRIx64 "\n", image.module.c_str(), image.base,
              image.base + image.size);
  std::printf("instructions %" PRIu64 "\nblocks %" PRIu64 "\n", total, blocks);
  if (samples > 0) std::printf("per_sample %.2f\n", static_cast<double>(total) / samples);
  if (unknown != 0) {
    std::printf("unsized_blocks %" PRIu64 "\n", unknown);
  }
  if (!fns.empty()) {
    std::vector<const Function*> order;
    for (const Function& f : fns) {
      if (f.instructions != 0) order.push_back(&f);
    }
    std::sort(order.begin(), order.end(), [](const Function* a, const Function* b) {
      return a->instructions > b->instructions;
    });
    for (size_t i = 0; i < order.size() && i < top; ++i) {
      const double per = samples > 0 ? static_cast<double>(order[i]->instructions) / samples : 0;
      std::printf("function %10.2f %14" PRIu64 " %s\n", per, order[i]->instructions,
                  order[i]->name.c_str());
    }
    if (outside != 0) std::printf("outside_functions %" PRIu64 "\n", outside);
  }
  return unknown != 0 ? 1 : 0;
}
