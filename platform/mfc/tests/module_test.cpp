// Module start-up: loading a module runs its application's InitInstance
// after every static constructor of the module, with m_hInstance set to the
// module's base; unloading it (or leaving the process) runs ExitInstance
// before any of its static destructors.
#include "module/recorder.h"

#include <afx.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

namespace {

MfcTestRecorder rec;

class ModuleStartup : public ::testing::Test {
protected:
    void SetUp() override
    {
        rec = MfcTestRecorder{};
        char addr[32];
        snprintf(addr, sizeof addr, "%llx", (unsigned long long)(uintptr_t)&rec);
        setenv("NV_MFC_TEST_RECORDER", addr, 1);
    }
    void TearDown() override { unsetenv("NV_MFC_TEST_RECORDER"); }

    static void *LoadBase(void *handle)
    {
        struct link_map *map = nullptr;
        if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
            return nullptr;
        return (void *)map->l_addr;
    }
};

TEST_F(ModuleStartup, LoadRunsInitInstanceOnceAfterStaticConstructorsAndUnloadRunsExitInstanceFirst)
{
    void *h = dlopen(MFC_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();

    EXPECT_STREQ(rec.events, "first-ctor;app-ctor;tail-ctor;dep-ctor;init;");
    EXPECT_EQ(rec.initCalls, 1);
    EXPECT_EQ(rec.exitCalls, 0);
    ASSERT_NE(rec.moduleBase, nullptr);
    EXPECT_EQ(rec.hInstanceAtInit, rec.moduleBase);
    EXPECT_EQ(rec.moduleBase, LoadBase(h));
    EXPECT_EQ(rec.afxAppAtInit, rec.appAtInit);
    EXPECT_EQ(rec.afxInstanceAtInit, rec.moduleBase);
    EXPECT_STREQ(rec.appName, "mfc_test_module");
    // The module exports nothing: the start-up stays hidden.
    EXPECT_EQ(dlsym(h, "nv_mfc_module_start"), nullptr);
    // Code outside any application's module sees the started application.
    EXPECT_EQ((void *)AfxGetApp(), rec.appAtInit);

    ASSERT_EQ(dlclose(h), 0);
    EXPECT_STREQ(rec.events, "first-ctor;app-ctor;tail-ctor;dep-ctor;init;exit;dep-dtor;tail-dtor;app-dtor;first-dtor;");
    EXPECT_EQ(rec.initCalls, 1);
    EXPECT_EQ(rec.exitCalls, 1);
    EXPECT_EQ(AfxGetApp(), nullptr);
}

TEST_F(ModuleStartup, ReloadStartsTheApplicationAgain)
{
    for (int round = 0; round < 2; ++round) {
        rec = MfcTestRecorder{};
        void *h = dlopen(MFC_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(h, nullptr) << dlerror();
        EXPECT_EQ(rec.initCalls, 1) << "round " << round;
        EXPECT_EQ(rec.hInstanceAtInit, LoadBase(h));
        ASSERT_EQ(dlclose(h), 0);
        EXPECT_EQ(rec.exitCalls, 1) << "round " << round;
    }
}

void LoadAndExit()
{
    // Runs last at exit, after the module's handlers: shows what they did.
    atexit([] { fprintf(stderr, "events=%s\n", rec.events); });
    if (dlopen(MFC_TEST_MODULE, RTLD_NOW | RTLD_LOCAL) == nullptr)
        _exit(3);
    exit(0);
}

TEST_F(ModuleStartup, ProcessExitWithoutUnloadStillRunsExitInstanceBeforeStaticDestructors)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(LoadAndExit(), ::testing::ExitedWithCode(0),
                "events=first-ctor;app-ctor;tail-ctor;dep-ctor;init;exit;dep-dtor;tail-dtor;app-dtor;first-dtor;");
}

} // namespace
