// Built only for the tests of the program's fall-back: an EGL vendor for
// libglvnd that hands every call to Mesa's, as a working vendor would, except
// that in WebKit's web process it ends the process at one point: where the
// display is made (QV_EGL_FAULT_AT_DISPLAY) or where it is initialised
// (QV_EGL_FAULT_AT_INITIALIZE). That is how the program's own vendor would
// fail on a WebKitGTK release that asks it for more than it answers.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>
#include <glvnd/libeglabi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

__EGLapiImports mesa{};
PFNEGLINITIALIZEPROC mesa_initialize = nullptr;

bool in_web_process() {
  char name[32] = {};
  if (FILE* comm = std::fopen("/proc/self/comm", "r")) {
    if (std::fgets(name, sizeof name, comm) == nullptr) name[0] = '\0';
    std::fclose(comm);
  }
  return std::strncmp(name, "WebKitWebProces", 15) == 0;
}

EGLDisplay get_platform_display(EGLenum platform, void* native, const EGLAttrib* attributes) {
#ifdef QV_EGL_FAULT_AT_DISPLAY
  if (in_web_process()) std::abort();
#endif
  return mesa.getPlatformDisplay(platform, native, attributes);
}

EGLBoolean EGLAPIENTRY initialize(EGLDisplay display, EGLint* major, EGLint* minor) {
#ifdef QV_EGL_FAULT_AT_INITIALIZE
  if (in_web_process()) std::abort();
#endif
  return mesa_initialize(display, major, minor);
}

void* get_proc_address(const char* name) {
  if (std::strcmp(name, "eglInitialize") == 0) return reinterpret_cast<void*>(initialize);
  return mesa.getProcAddress(name);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) EGLBoolean __egl_Main(
    uint32_t version, const __EGLapiExports* exports, __EGLvendorInfo* vendor,
    __EGLapiImports* imports) {
  void* library = ::dlopen("libEGL_mesa.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return EGL_FALSE;
  auto* mesa_main = reinterpret_cast<__PFNEGLMAINPROC>(::dlsym(library, __EGL_MAIN_PROTO_NAME));
  if (mesa_main == nullptr || !mesa_main(version, exports, vendor, &mesa)) return EGL_FALSE;
  mesa_initialize = reinterpret_cast<PFNEGLINITIALIZEPROC>(mesa.getProcAddress("eglInitialize"));
  if (mesa_initialize == nullptr) return EGL_FALSE;
  *imports = mesa;
  imports->getPlatformDisplay = get_platform_display;
  imports->getProcAddress = get_proc_address;
  return EGL_TRUE;
}
