// An EGL vendor for libglvnd whose displays offer no configs and make no
// contexts, so that no GL driver is ever loaded into the program or WebKit's
// helper processes.
//
// Every page is drawn by the CPU, yet WebKitGTK still opens EGL in both
// processes: the program opens the X11 and the surfaceless display, asks the
// first for its device, and on the second tries to make a GLES 2 context only
// to read the GL vendor; the web process opens the surfaceless display and
// reads its extensions. Any Mesa driver answering those questions maps
// libLLVM (about 50 MiB of pages no drawing ever uses). This vendor answers
// them itself: the displays initialise and offer no extensions, so WebKit
// asks nothing more of them and draws as before. Should anything ask for
// more, there are no configs, and every context, surface, sync and image
// fails with the error EGL names for it.
//
// The program names this vendor (through its JSON file) for itself and its
// WebKit children only; see the shell's rules/no_gl.h.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <glvnd/libeglabi.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

const __EGLapiExports* glvnd = nullptr;

// The error of the calling thread. glvnd keeps its own copy (setEGLError) and
// asks ours (eglGetError) only when we were the last vendor called, so both
// are written by every call.
thread_local EGLint last_error = EGL_SUCCESS;

EGLBoolean ok() {
  last_error = EGL_SUCCESS;
  glvnd->setEGLError(EGL_SUCCESS);
  return EGL_TRUE;
}

EGLBoolean fail(EGLint error) {
  last_error = error;
  glvnd->setEGLError(error);
  return EGL_FALSE;
}

// One display per platform and native display, as EGL requires: asking twice
// for the same pair gives the same handle. Kept for the life of the process.
struct Display {
  EGLenum platform = EGL_NONE;
  void* native = nullptr;
  bool used = false;
  bool initialized = false;
};

// More than any process asks for: the program opens two, the web process one.
constexpr std::size_t kMaxDisplays = 16;
std::mutex displays_mutex;
std::array<Display, kMaxDisplays> displays;  // Guarded by displays_mutex.

// The platforms WebKit and GTK may ask for. The native display is never
// touched: nothing is ever drawn on it.
constexpr const char* kPlatformExtensions =
    "EGL_KHR_platform_x11 EGL_EXT_platform_x11 EGL_EXT_platform_xcb EGL_KHR_platform_wayland "
    "EGL_EXT_platform_wayland EGL_MESA_platform_surfaceless";

bool known_platform(EGLenum platform) {
  switch (platform) {
    case EGL_NONE:  // eglGetDisplay with no platform named
    case EGL_PLATFORM_X11_KHR:
    case EGL_PLATFORM_XCB_EXT:
    case EGL_PLATFORM_WAYLAND_KHR:
    case EGL_PLATFORM_SURFACELESS_MESA:
      return true;
    default:
      return false;
  }
}

// Null when `handle` is not one of ours; glvnd only hands us our own.
Display* display_of(EGLDisplay handle) {
  for (Display& d : displays) {
    if (static_cast<void*>(&d) == handle) return &d;
  }
  return nullptr;
}

// Checks `handle` as every call on an initialised display must; sets the
// error and gives false when it fails.
bool usable(EGLDisplay handle) {
  std::lock_guard lock(displays_mutex);
  Display* d = display_of(handle);
  if (!d) return fail(EGL_BAD_DISPLAY);
  if (!d->initialized) return fail(EGL_NOT_INITIALIZED);
  return true;
}

EGLDisplay get_platform_display(EGLenum platform, void* native, const EGLAttrib*) {
#ifdef QV_EGL_FAULT_NO_DISPLAY
  // Built so only for the tests of the program's fall-back: a vendor that
  // loads but whose displays fail.
  (void)platform;
  (void)native;
  fail(EGL_BAD_ALLOC);
  return EGL_NO_DISPLAY;
#endif
  if (!known_platform(platform)) {
    fail(EGL_BAD_PARAMETER);
    return EGL_NO_DISPLAY;
  }
  std::lock_guard lock(displays_mutex);
  for (Display& d : displays) {
    if (d.used && d.platform == platform && d.native == native) return &d;
  }
  for (Display& d : displays) {
    if (!d.used) {
      d = Display{platform, native, true, false};
      return &d;
    }
  }
  fail(EGL_BAD_ALLOC);
  return EGL_NO_DISPLAY;
}

// An API may be bound; it has no configs, so no context of it can be made.
EGLBoolean supports_api(EGLenum api) {
  return api == EGL_OPENGL_ES_API || api == EGL_OPENGL_API;
}

const char* vendor_string(int name) {
  return name == __EGL_VENDOR_STRING_PLATFORM_EXTENSIONS ? kPlatformExtensions : nullptr;
}

// ---- The EGL calls ---------------------------------------------------------

EGLBoolean EGLAPIENTRY initialize(EGLDisplay handle, EGLint* major, EGLint* minor) {
#ifdef QV_EGL_FAULT_ENDS_WEB_PROCESS
  // Built so only for the tests of the program's fall-back: WebKit's web
  // process ends as it would on a release that asks this vendor for more
  // than it answers.
  char name[32] = {};
  if (FILE* comm = std::fopen("/proc/self/comm", "r")) {
    if (std::fgets(name, sizeof name, comm) == nullptr) name[0] = '\0';
    std::fclose(comm);
  }
  if (std::strncmp(name, "WebKitWebProces", 15) == 0) std::abort();
#endif
  std::lock_guard lock(displays_mutex);
  Display* d = display_of(handle);
  if (!d) return fail(EGL_BAD_DISPLAY);
  d->initialized = true;
  if (major) *major = 1;
  if (minor) *minor = 5;
  return ok();
}

EGLBoolean EGLAPIENTRY terminate(EGLDisplay handle) {
  std::lock_guard lock(displays_mutex);
  Display* d = display_of(handle);
  if (!d) return fail(EGL_BAD_DISPLAY);
  d->initialized = false;
  return ok();
}

// Without a display, the client extensions: glvnd adds its own and the
// platforms, and itself answers eglGetPlatformDisplay.
constexpr const char* kClientExtensions = "EGL_EXT_client_extensions EGL_EXT_platform_base";

const char* EGLAPIENTRY query_string(EGLDisplay handle, EGLint name) {
  if (handle == EGL_NO_DISPLAY && name == EGL_EXTENSIONS) {
    ok();
    return kClientExtensions;
  }
  if (!usable(handle)) return nullptr;
  switch (name) {
    case EGL_VENDOR:
      ok();
      return "Quorvane (no GL)";
    case EGL_VERSION:
      ok();
      return "1.5";
    case EGL_EXTENSIONS:
      ok();
      return "";
    case EGL_CLIENT_APIS:
      ok();
      return "OpenGL OpenGL_ES";
    default:
      fail(EGL_BAD_PARAMETER);
      return nullptr;
  }
}

EGLBoolean EGLAPIENTRY get_configs(EGLDisplay handle, EGLConfig*, EGLint, EGLint* count) {
  if (!usable(handle)) return EGL_FALSE;
  if (!count) return fail(EGL_BAD_PARAMETER);
  *count = 0;
  return ok();
}

EGLBoolean EGLAPIENTRY choose_config(EGLDisplay handle, const EGLint*, EGLConfig* configs,
                                     EGLint size, EGLint* count) {
  return get_configs(handle, configs, size, count);
}

// No config exists, so every call that names one fails with EGL_BAD_CONFIG.
EGLBoolean EGLAPIENTRY get_config_attrib(EGLDisplay handle, EGLConfig, EGLint, EGLint*) {
  if (!usable(handle)) return EGL_FALSE;
  return fail(EGL_BAD_CONFIG);
}

EGLContext EGLAPIENTRY create_context(EGLDisplay handle, EGLConfig, EGLContext, const EGLint*) {
  if (usable(handle)) fail(EGL_BAD_CONFIG);
  return EGL_NO_CONTEXT;
}

EGLSurface EGLAPIENTRY create_window_surface(EGLDisplay handle, EGLConfig, EGLNativeWindowType,
                                             const EGLint*) {
  if (usable(handle)) fail(EGL_BAD_CONFIG);
  return EGL_NO_SURFACE;
}

EGLSurface EGLAPIENTRY create_pixmap_surface(EGLDisplay handle, EGLConfig, EGLNativePixmapType,
                                             const EGLint*) {
  if (usable(handle)) fail(EGL_BAD_CONFIG);
  return EGL_NO_SURFACE;
}

EGLSurface EGLAPIENTRY create_pbuffer_surface(EGLDisplay handle, EGLConfig, const EGLint*) {
  if (usable(handle)) fail(EGL_BAD_CONFIG);
  return EGL_NO_SURFACE;
}

EGLSurface EGLAPIENTRY create_pbuffer_from_client_buffer(EGLDisplay handle, EGLenum,
                                                         EGLClientBuffer, EGLConfig,
                                                         const EGLint*) {
  if (usable(handle)) fail(EGL_BAD_CONFIG);
  return EGL_NO_SURFACE;
}

EGLSurface EGLAPIENTRY create_platform_window_surface(EGLDisplay handle, EGLConfig, void*,
                                                      const EGLAttrib*) {
  if (usable(handle)) fail(EGL_BAD_CONFIG);
  return EGL_NO_SURFACE;
}

EGLSurface EGLAPIENTRY create_platform_pixmap_surface(EGLDisplay handle, EGLConfig, void*,
                                                      const EGLAttrib*) {
  if (usable(handle)) fail(EGL_BAD_CONFIG);
  return EGL_NO_SURFACE;
}

// No context or surface was ever made, so any handle given is a bad one.
EGLBoolean EGLAPIENTRY destroy_context(EGLDisplay handle, EGLContext) {
  return usable(handle) ? fail(EGL_BAD_CONTEXT) : EGL_FALSE;
}

EGLBoolean EGLAPIENTRY query_context(EGLDisplay handle, EGLContext, EGLint, EGLint*) {
  return usable(handle) ? fail(EGL_BAD_CONTEXT) : EGL_FALSE;
}

EGLBoolean EGLAPIENTRY surface_call(EGLDisplay handle, EGLSurface) {
  return usable(handle) ? fail(EGL_BAD_SURFACE) : EGL_FALSE;
}

EGLBoolean EGLAPIENTRY destroy_surface(EGLDisplay handle, EGLSurface surface) {
  return surface_call(handle, surface);
}

EGLBoolean EGLAPIENTRY swap_buffers(EGLDisplay handle, EGLSurface surface) {
  return surface_call(handle, surface);
}

EGLBoolean EGLAPIENTRY query_surface(EGLDisplay handle, EGLSurface surface, EGLint, EGLint*) {
  return surface_call(handle, surface);
}

EGLBoolean EGLAPIENTRY surface_attrib(EGLDisplay handle, EGLSurface surface, EGLint, EGLint) {
  return surface_call(handle, surface);
}

EGLBoolean EGLAPIENTRY tex_image(EGLDisplay handle, EGLSurface surface, EGLint) {
  return surface_call(handle, surface);
}

EGLBoolean EGLAPIENTRY copy_buffers(EGLDisplay handle, EGLSurface surface, EGLNativePixmapType) {
  return surface_call(handle, surface);
}

// Releasing the current context (all four handles empty) is the one
// eglMakeCurrent that can succeed: nothing of ours is ever current.
EGLBoolean EGLAPIENTRY make_current(EGLDisplay handle, EGLSurface draw, EGLSurface read,
                                    EGLContext context) {
  if (context == EGL_NO_CONTEXT && draw == EGL_NO_SURFACE && read == EGL_NO_SURFACE) {
    std::lock_guard lock(displays_mutex);
    return display_of(handle) ? ok() : fail(EGL_BAD_DISPLAY);
  }
  if (!usable(handle)) return EGL_FALSE;
  return fail(context == EGL_NO_CONTEXT ? EGL_BAD_MATCH : EGL_BAD_CONTEXT);
}

EGLBoolean EGLAPIENTRY swap_interval(EGLDisplay handle, EGLint) {
  return usable(handle) ? fail(EGL_BAD_CONTEXT) : EGL_FALSE;
}

// With no context current there is nothing to wait for.
EGLBoolean EGLAPIENTRY nothing_to_wait_for() { return ok(); }
EGLBoolean EGLAPIENTRY wait_native(EGLint) { return ok(); }
EGLBoolean EGLAPIENTRY release_thread() { return ok(); }

EGLint EGLAPIENTRY get_error() {
  const EGLint error = last_error;
  last_error = EGL_SUCCESS;
  return error;
}

// Syncs and images need a context or a client buffer of ours; none exists.
EGLSync EGLAPIENTRY create_sync(EGLDisplay handle, EGLenum, const EGLAttrib*) {
  if (usable(handle)) fail(EGL_BAD_MATCH);
  return EGL_NO_SYNC;
}

EGLBoolean EGLAPIENTRY destroy_sync(EGLDisplay handle, EGLSync) {
  return usable(handle) ? fail(EGL_BAD_PARAMETER) : EGL_FALSE;
}

EGLint EGLAPIENTRY client_wait_sync(EGLDisplay handle, EGLSync, EGLint, EGLTime) {
  if (usable(handle)) fail(EGL_BAD_PARAMETER);
  return EGL_FALSE;
}

EGLBoolean EGLAPIENTRY get_sync_attrib(EGLDisplay handle, EGLSync, EGLint, EGLAttrib*) {
  return usable(handle) ? fail(EGL_BAD_PARAMETER) : EGL_FALSE;
}

EGLBoolean EGLAPIENTRY wait_sync(EGLDisplay handle, EGLSync, EGLint) {
  return usable(handle) ? fail(EGL_BAD_PARAMETER) : EGL_FALSE;
}

EGLImage EGLAPIENTRY create_image(EGLDisplay handle, EGLContext, EGLenum, EGLClientBuffer,
                                  const EGLAttrib*) {
  if (usable(handle)) fail(EGL_BAD_PARAMETER);
  return EGL_NO_IMAGE;
}

EGLBoolean EGLAPIENTRY destroy_image(EGLDisplay handle, EGLImage) {
  return usable(handle) ? fail(EGL_BAD_PARAMETER) : EGL_FALSE;
}

struct Entry {
  const char* name;
  void* function;
};

template <typename F>
void* address(F* function) {
  return reinterpret_cast<void*>(function);
}

// The core EGL 1.5 calls glvnd hands to a vendor. Everything else (GL
// functions, extensions) is unknown here, so glvnd never routes it to us.
const std::array kEntries = {
    Entry{"eglInitialize", address(initialize)},
    Entry{"eglTerminate", address(terminate)},
    Entry{"eglQueryString", address(query_string)},
    Entry{"eglGetConfigs", address(get_configs)},
    Entry{"eglChooseConfig", address(choose_config)},
    Entry{"eglGetConfigAttrib", address(get_config_attrib)},
    Entry{"eglCreateContext", address(create_context)},
    Entry{"eglDestroyContext", address(destroy_context)},
    Entry{"eglQueryContext", address(query_context)},
    Entry{"eglMakeCurrent", address(make_current)},
    Entry{"eglCreateWindowSurface", address(create_window_surface)},
    Entry{"eglCreatePixmapSurface", address(create_pixmap_surface)},
    Entry{"eglCreatePbufferSurface", address(create_pbuffer_surface)},
    Entry{"eglCreatePbufferFromClientBuffer", address(create_pbuffer_from_client_buffer)},
    Entry{"eglCreatePlatformWindowSurface", address(create_platform_window_surface)},
    Entry{"eglCreatePlatformPixmapSurface", address(create_platform_pixmap_surface)},
    Entry{"eglDestroySurface", address(destroy_surface)},
    Entry{"eglQuerySurface", address(query_surface)},
    Entry{"eglSurfaceAttrib", address(surface_attrib)},
    Entry{"eglSwapBuffers", address(swap_buffers)},
    Entry{"eglCopyBuffers", address(copy_buffers)},
    Entry{"eglBindTexImage", address(tex_image)},
    Entry{"eglReleaseTexImage", address(tex_image)},
    Entry{"eglSwapInterval", address(swap_interval)},
    Entry{"eglWaitGL", address(nothing_to_wait_for)},
    Entry{"eglWaitClient", address(nothing_to_wait_for)},
    Entry{"eglWaitNative", address(wait_native)},
    Entry{"eglReleaseThread", address(release_thread)},
    Entry{"eglGetError", address(get_error)},
    Entry{"eglCreateSync", address(create_sync)},
    Entry{"eglDestroySync", address(destroy_sync)},
    Entry{"eglClientWaitSync", address(client_wait_sync)},
    Entry{"eglGetSyncAttrib", address(get_sync_attrib)},
    Entry{"eglWaitSync", address(wait_sync)},
    Entry{"eglCreateImage", address(create_image)},
    Entry{"eglDestroyImage", address(destroy_image)},
};

void* get_proc_address(const char* name) {
  for (const Entry& e : kEntries) {
    if (std::strcmp(e.name, name) == 0) return e.function;
  }
  return nullptr;
}

// This vendor adds no extension functions, so it has no dispatch stubs.
void* get_dispatch_address(const char*) { return nullptr; }
void set_dispatch_index(const char*, int) {}

}  // namespace

extern "C" __attribute__((visibility("default"))) EGLBoolean __egl_Main(
    uint32_t version, const __EGLapiExports* exports, __EGLvendorInfo*, __EGLapiImports* imports) {
  if (EGL_VENDOR_ABI_GET_MAJOR_VERSION(version) != EGL_VENDOR_ABI_MAJOR_VERSION ||
      EGL_VENDOR_ABI_GET_MINOR_VERSION(version) < EGL_VENDOR_ABI_MINOR_VERSION) {
    return EGL_FALSE;
  }
  glvnd = exports;
  imports->getPlatformDisplay = get_platform_display;
  imports->getSupportsAPI = supports_api;
  imports->getVendorString = vendor_string;
  imports->getProcAddress = get_proc_address;
  imports->getDispatchAddress = get_dispatch_address;
  imports->setDispatchIndex = set_dispatch_index;
  return EGL_TRUE;
}
