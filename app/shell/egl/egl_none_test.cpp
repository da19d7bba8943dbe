// The EGL vendor without GL, through libglvnd's real libEGL as WebKit meets
// it. CTest names the built vendor file in __EGL_VENDOR_LIBRARY_FILENAMES.
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Lists the files mapped into this process at the moment of the call, so a library counts as
// loaded when its name appears in the text. Call it after the EGL calls under test.
std::string own_maps() {
  std::ifstream in("/proc/self/maps");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The steps depend on their order: one display goes from uninitialised to initialised to
// terminated, and each error is read before another EGL call can replace it.
TEST(EglNoneTest, DisplaysInitialiseAndOfferNoGl) {
  const std::string clients = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  EXPECT_THAT(clients, HasSubstr("EGL_EXT_platform_base"));
  EXPECT_THAT(clients, HasSubstr("EGL_MESA_platform_surfaceless"));
  EXPECT_THAT(clients, HasSubstr("EGL_KHR_platform_x11"));

  EGLDisplay display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, nullptr, nullptr);
  ASSERT_NE(display, EGL_NO_DISPLAY);
  // The vendor finds the used slot with the same platform and native pointer, and returns its
  // address again.
  EXPECT_EQ(eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, nullptr, nullptr), display);
  EXPECT_EQ(eglQueryString(display, EGL_EXTENSIONS), nullptr);
  EXPECT_EQ(eglGetError(), EGL_NOT_INITIALIZED);

  EGLint major = 0, minor = 0;
  ASSERT_TRUE(eglInitialize(display, &major, &minor));
  // Checks both numbers at once: 1 * 10 + 5 = 15.
  EXPECT_EQ(major * 10 + minor, 15);
  EXPECT_STREQ(eglQueryString(display, EGL_EXTENSIONS), "");
  // EGL_CONFIG_ID is a config attribute, not a string name, so it reaches the default case of
  // query_string.
  EXPECT_EQ(eglQueryString(display, EGL_CONFIG_ID), nullptr);
  EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);

  // Starts at -1 so that a 0 proves the vendor wrote the count.
  EGLint count = -1;
  EXPECT_TRUE(eglGetConfigs(display, nullptr, 0, &count));
  EXPECT_EQ(count, 0);
  const EGLint wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  count = -1;
  EXPECT_TRUE(eglChooseConfig(display, wanted, &config, 1, &count));
  EXPECT_EQ(count, 0);

  // Whatever is asked for, nothing is made, and the error says why.
  ASSERT_TRUE(eglBindAPI(EGL_OPENGL_ES_API));
  const EGLint gles2[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  // `config` is still null here, since choose_config never writes to it.
  EXPECT_EQ(eglCreateContext(display, config, EGL_NO_CONTEXT, gles2), EGL_NO_CONTEXT);
  EXPECT_EQ(eglGetError(), EGL_BAD_CONFIG);
  EXPECT_EQ(eglCreatePbufferSurface(display, config, nullptr), EGL_NO_SURFACE);
  EXPECT_EQ(eglGetError(), EGL_BAD_CONFIG);
  EXPECT_TRUE(eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
  EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);

  EXPECT_TRUE(eglTerminate(display));
  // Terminating clears only the initialised flag; the slot and its handle remain.
  EXPECT_EQ(eglQueryString(display, EGL_EXTENSIONS), nullptr);

  // No other vendor, no GL driver, no LLVM was loaded to answer.
  const std::string maps = own_maps();
  // This match also proves the map was read; with an empty text the three checks below would pass
  // for nothing.
  EXPECT_THAT(maps, HasSubstr("libqv_egl_none.so"));
  EXPECT_THAT(maps, Not(HasSubstr("libEGL_mesa")));
  EXPECT_THAT(maps, Not(HasSubstr("_dri.so")));
  EXPECT_THAT(maps, Not(HasSubstr("LLVM")));
}

TEST(EglNoneTest, EveryPlatformWebKitOrGtkMayAskForHasADisplay) {
  int native = 0;  // never touched: nothing is drawn on it
  for (EGLenum platform : {EGL_PLATFORM_X11_KHR, EGL_PLATFORM_XCB_EXT, EGL_PLATFORM_WAYLAND_KHR,
                           EGL_PLATFORM_SURFACELESS_MESA}) {
    EGLDisplay display = eglGetPlatformDisplay(platform, &native, nullptr);
    EXPECT_NE(display, EGL_NO_DISPLAY) << std::hex << platform;
    EXPECT_TRUE(eglInitialize(display, nullptr, nullptr)) << std::hex << platform;
    EXPECT_TRUE(eglTerminate(display));
  }
  // known_platform has no case for GBM, so no slot is taken.
  EXPECT_EQ(eglGetPlatformDisplay(EGL_PLATFORM_GBM_KHR, &native, nullptr), EGL_NO_DISPLAY);
}

}  // namespace
