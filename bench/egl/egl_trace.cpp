// A glvnd EGL vendor that wraps another vendor (Mesa's by default) and writes
// down every call that reaches it, to learn what a program asks of EGL:
//   ninja -C build egl_trace
//   export __EGL_VENDOR_LIBRARY_FILENAMES=$PWD/build/bench/egl_trace.json
//   EGL_TRACE_DIR=/tmp/egl xvfb-run -a build/app/shell/quorvane
// Each process writes <EGL_TRACE_DIR>/log.<comm>.<pid> (the folder must
// exist; /tmp by default). EGL_TRACE_VENDOR names the wrapped vendor's
// library (libEGL_mesa.so.0 when unset), e.g. build/app/shell/libqv_egl_none.so.
// A program naming its own vendor leaves a user's variable alone, so this one
// is the one loaded.
//
// EGL functions take and return only integers and pointers (no floating
// point), so on x86-64 one six-argument forwarder of integer registers serves
// them all. GL functions do take floats: only a few that do not are wrapped.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>
#include <glvnd/libeglabi.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

namespace {

FILE* log_file() {
  static FILE* file = [] {
    char comm[64] = "?";
    if (FILE* c = std::fopen("/proc/self/comm", "r")) {
      if (std::fgets(comm, sizeof comm, c)) comm[std::strcspn(comm, "\n")] = 0;
      std::fclose(c);
    }
    const char* dir = std::getenv("EGL_TRACE_DIR");
    const std::string path =
        std::string(dir ? dir : "/tmp") + "/log." + comm + "." + std::to_string(::getpid());
    FILE* out = std::fopen(path.c_str(), "w");
    if (out) std::setvbuf(out, nullptr, _IOLBF, 0);
    return out ? out : stderr;
  }();
  return file;
}

__attribute__((format(printf, 1, 2))) void note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(log_file(), format, args);
  va_end(args);
}

__EGLapiImports wrapped;

using Word = uintptr_t;
using Forward = Word (*)(Word, Word, Word, Word, Word, Word);
struct Slot {
  const char* name;
  Forward real;
};
constexpr int kSlots = 256;
Slot slots[kSlots];
int slots_used = 0;
std::mutex slots_mutex;

std::string attributes(const EGLint* list) {
  std::string out;
  for (const EGLint* a = list; a && *a != EGL_NONE; a += 2) {
    char pair[40];
    std::snprintf(pair, sizeof pair, " %#x=%d", a[0], a[1]);
    out += pair;
  }
  return out;
}

// What is worth reading of a call's arguments and result, beyond the words.
std::string detail(const char* name, const Word* a, Word result) {
  const auto is = [&](const char* n) { return std::strcmp(name, n) == 0; };
  if ((is("eglQueryString") || is("glGetString")) && result) {
    return std::string(" -> \"") + reinterpret_cast<const char*>(result) + "\"";
  }
  if (is("eglInitialize") && a[1] && a[2]) {
    return " version " + std::to_string(*reinterpret_cast<EGLint*>(a[1])) + "." +
           std::to_string(*reinterpret_cast<EGLint*>(a[2]));
  }
  if (is("eglChooseConfig") && a[4]) {
    return " count " + std::to_string(*reinterpret_cast<EGLint*>(a[4])) + " attributes" +
           attributes(reinterpret_cast<const EGLint*>(a[1]));
  }
  if (is("eglGetConfigs") && a[3]) {
    return " count " + std::to_string(*reinterpret_cast<EGLint*>(a[3]));
  }
  if (is("eglGetConfigAttrib") && result && a[3]) {
    return " value " + std::to_string(*reinterpret_cast<EGLint*>(a[3]));
  }
  if (is("eglCreateContext")) {
    return " attributes" + attributes(reinterpret_cast<const EGLint*>(a[3]));
  }
  return {};
}

template <int I>
Word forward(Word a0, Word a1, Word a2, Word a3, Word a4, Word a5) {
  const Word result = slots[I].real(a0, a1, a2, a3, a4, a5);
  const Word args[] = {a0, a1, a2, a3, a4, a5};
  note("%s(%#lx, %#lx, %#lx, %#lx, %#lx) = %#lx%s\n", slots[I].name, a0, a1, a2, a3, a4, result,
       detail(slots[I].name, args, result).c_str());
  return result;
}

template <int... I>
Forward forwarder(int i, std::integer_sequence<int, I...>) {
  static constexpr Forward table[] = {&forward<I>...};
  return table[i];
}

void* traced(const char* name, void* real) {
  if (!real) return nullptr;
  std::lock_guard lock(slots_mutex);
  int i = 0;
  while (i < slots_used && slots[i].real != reinterpret_cast<Forward>(real)) ++i;
  if (i == slots_used) {
    if (slots_used == kSlots) return real;
    slots[slots_used++] = {strdup(name), reinterpret_cast<Forward>(real)};
  }
  return reinterpret_cast<void*>(forwarder(i, std::make_integer_sequence<int, kSlots>()));
}

bool worth_tracing(const char* name) {
  if (std::strcmp(name, "eglGetProcAddress") == 0) return false;
  if (std::strncmp(name, "egl", 3) == 0) return true;
  for (const char* gl : {"glGetString", "glGetStringi", "glGetIntegerv", "glGetError"}) {
    if (std::strcmp(name, gl) == 0) return true;
  }
  return false;
}

EGLDisplay get_platform_display(EGLenum platform, void* native, const EGLAttrib* attributes) {
  EGLDisplay display = wrapped.getPlatformDisplay(platform, native, attributes);
  note("[vendor] getPlatformDisplay(platform %#x, native %p) = %p\n", platform, native, display);
  return display;
}

EGLBoolean supports_api(EGLenum api) {
  const EGLBoolean yes = wrapped.getSupportsAPI(api);
  note("[vendor] getSupportsAPI(%#x) = %d\n", api, yes);
  return yes;
}

const char* vendor_string(int name) {
  const char* text = wrapped.getVendorString ? wrapped.getVendorString(name) : nullptr;
  note("[vendor] getVendorString(%d) = %s\n", name, text ? text : "(none)");
  return text;
}

void* get_proc_address(const char* name) {
  void* real = wrapped.getProcAddress(name);
  if (!worth_tracing(name)) return real;
  note("[vendor] getProcAddress(%s) = %p\n", name, real);
  return traced(name, real);
}

void* get_dispatch_address(const char* name) {
  void* stub = wrapped.getDispatchAddress ? wrapped.getDispatchAddress(name) : nullptr;
  if (stub) note("[vendor] getDispatchAddress(%s) = %p\n", name, stub);
  return stub;
}

void set_dispatch_index(const char* name, int index) {
  if (wrapped.setDispatchIndex) wrapped.setDispatchIndex(name, index);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) EGLBoolean __egl_Main(
    uint32_t version, const __EGLapiExports* exports, __EGLvendorInfo* vendor,
    __EGLapiImports* imports) {
  const char* library = std::getenv("EGL_TRACE_VENDOR");
  void* handle = ::dlopen(library ? library : "libEGL_mesa.so.0", RTLD_NOW | RTLD_LOCAL);
  auto main = handle ? reinterpret_cast<__PFNEGLMAINPROC>(::dlsym(handle, "__egl_Main")) : nullptr;
  note("[vendor] __egl_Main(version %#x) wrapping %s\n", version, main ? "it" : "nothing");
  if (!main || !main(version, exports, vendor, &wrapped)) return EGL_FALSE;
  *imports = wrapped;
  imports->getPlatformDisplay = get_platform_display;
  imports->getSupportsAPI = supports_api;
  imports->getVendorString = vendor_string;
  imports->getProcAddress = get_proc_address;
  imports->getDispatchAddress = get_dispatch_address;
  imports->setDispatchIndex = set_dispatch_index;
  return EGL_TRUE;
}
