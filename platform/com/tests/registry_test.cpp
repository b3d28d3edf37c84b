// The registry calls over a temporary hive file.
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

class RegistryTest : public ::testing::Test {
protected:
    CTempHive m_hive;

    HKEY Create(HKEY parent, const char *sub, DWORD *pDisp = nullptr)
    {
        HKEY h = nullptr;
        EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExA(parent, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, pDisp));
        return h;
    }
    static std::vector<BYTE> Query(HKEY h, const char *name, DWORD *pType = nullptr)
    {
        DWORD cb = 0;
        if (RegQueryValueExA(h, name, nullptr, pType, nullptr, &cb) != ERROR_SUCCESS)
            return {};
        std::vector<BYTE> data(cb);
        EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(h, name, nullptr, pType, data.data(), &cb));
        data.resize(cb);
        return data;
    }
};

struct RoundTripCase {
    const char *label;
    DWORD type;
    std::vector<BYTE> in;
    std::vector<BYTE> out; // what a reader gets back
};

std::vector<BYTE> Bytes(const char *s, size_t n) { return std::vector<BYTE>(s, s + n); }

TEST_F(RegistryTest, ValuesSurviveTheFileInEveryType)
{
    const RoundTripCase cases[] = {
        {"plain", REG_SZ, Bytes("Both", 5), Bytes("Both", 5)},
        {"escapes", REG_SZ, Bytes("C:\\dir \"x\"", 11), Bytes("C:\\dir \"x\"", 11)},
        {"line breaks", REG_SZ, Bytes("a\r\nb", 5), Bytes("a\r\nb", 5)},
        {"no terminator given", REG_SZ, Bytes("abc", 3), Bytes("abc", 4)},
        {"empty", REG_SZ, {}, Bytes("", 1)},
        {"utf8", REG_SZ, Bytes("\xC3\xA9t\xC3\xA9", 6), Bytes("\xC3\xA9t\xC3\xA9", 6)},
        {"dword", REG_DWORD, {0x2a, 0, 0, 0}, {0x2a, 0, 0, 0}},
        {"short dword", REG_DWORD, {1, 2}, {1, 2}},
        {"binary", REG_BINARY, {0, 0xff, 0x10}, {0, 0xff, 0x10}},
        {"empty binary", REG_BINARY, {}, {}},
        {"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"expand", REG_EXPAND_SZ, Bytes("%HOME%", 7), Bytes("%HOME%", 7)},
        {"multi", REG_MULTI_SZ, Bytes("a\0b\0\0", 5), Bytes("a\0b\0\0", 5)},
    };
    HKEY h = Create(HKEY_CURRENT_USER, "Software\\Norvane\\Test");
    for (const auto &c : cases)
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(h, c.label, 0, c.type, c.in.data(), static_cast<DWORD>(c.in.size())))
            << c.label;
    RegCloseKey(h);

    // Re-read through a fresh handle; the hive is parsed from the file again
    // because the file is rewritten byte for byte with the same content.
    std::string text = m_hive.Read();
    m_hive.Write(text + "\n");
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, "software\\NORVANE\\test", 0, KEY_READ, &h));
    for (const auto &c : cases) {
        DWORD type = 0;
        EXPECT_EQ(c.out, Query(h, c.label, &type)) << c.label;
        EXPECT_EQ(c.type, type) << c.label;
    }
    RegCloseKey(h);
}

TEST_F(RegistryTest, HiveFileHasTheExportShape)
{
    HKEY h = Create(HKEY_CLASSES_ROOT, "CLSID\\{A5C352D5-DE6C-4219-8304-55D7F77FA2C6}\\InprocServer32");
    RegSetValueExA(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE *>("/opt/a\\b.so"), 12);
    DWORD v = 42;
    RegSetValueExA(h, "Count", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), 4);
    BYTE bin[] = {1, 0xab};
    RegSetValueExA(h, "Bin", 0, REG_BINARY, bin, 2);
    RegCloseKey(h);

    std::string text = m_hive.Read();
    size_t nl = text.find('\n');
    ASSERT_NE(std::string::npos, nl);
    EXPECT_EQ("\n", text.substr(nl + 1, 1)) << "a blank line follows the header";
    EXPECT_NE(std::string::npos, text.find("[HKEY_CLASSES_ROOT\\CLSID]\n"));
    EXPECT_NE(std::string::npos,
              text.find("[HKEY_CLASSES_ROOT\\CLSID\\{A5C352D5-DE6C-4219-8304-55D7F77FA2C6}\\InprocServer32]\n"
                        "@=\"/opt/a\\\\b.so\"\n\"Count\"=dword:0000002a\n\"Bin\"=hex:01,ab\n"))
        << text;
    struct stat st;
    ASSERT_EQ(0, stat(m_hive.Path().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(RegistryTest, ReadsAHandWrittenExport)
{
    m_hive.Write("Windows Registry Editor Version 5.00\r\n\r\n"
                 "; a comment\r\n"
                 "[HKEY_LOCAL_MACHINE\\Software\\Vendor]\r\n"
                 "@=\"default\"\r\n"
                 "\"Data\"=hex:01,02,\\\r\n"
                 "  03,04\r\n"
                 "\"Num\"=dword:ffffffff\r\n"
                 "  \"Indented\"=\"yes\"\r\n");
    HKEY h = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Vendor", 0, KEY_READ, &h));
    EXPECT_EQ(Bytes("default", 8), Query(h, ""));
    EXPECT_EQ((std::vector<BYTE>{1, 2, 3, 4}), Query(h, "Data"));
    EXPECT_EQ((std::vector<BYTE>{0xff, 0xff, 0xff, 0xff}), Query(h, "num"));
    EXPECT_EQ(Bytes("yes", 4), Query(h, "Indented"));
    RegCloseKey(h);
}

TEST_F(RegistryTest, KeysAreCaseInsensitiveAndKeepTheirCase)
{
    DWORD disp = 0;
    HKEY a = Create(HKEY_CURRENT_USER, "Software\\MixedCase", &disp);
    EXPECT_EQ(static_cast<DWORD>(REG_CREATED_NEW_KEY), disp);
    HKEY b = Create(HKEY_CURRENT_USER, "SOFTWARE\\mixedcase\\", &disp);
    EXPECT_EQ(static_cast<DWORD>(REG_OPENED_EXISTING_KEY), disp);
    RegSetValueExA(a, "Name", 0, REG_SZ, reinterpret_cast<const BYTE *>("x"), 2);
    EXPECT_EQ(Bytes("x", 2), Query(b, "NAME"));

    HKEY sw = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, "software", 0, KEY_READ, &sw));
    char name[64];
    DWORD cch = sizeof name;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExA(sw, 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
    EXPECT_STREQ("MixedCase", name);
    EXPECT_EQ(9u, cch);
    RegCloseKey(sw);
    RegCloseKey(a);
    RegCloseKey(b);
}

TEST_F(RegistryTest, EnumeratesDirectSubkeysAndValuesInOrder)
{
    HKEY root = Create(HKEY_CURRENT_USER, "Enum");
    for (const char *sub : {"b", "a\\deep", "c", "a-b"})
        RegCloseKey(Create(root, sub));
    for (const char *v : {"z", "y", "x"})
        RegSetValueExA(root, v, 0, REG_SZ, reinterpret_cast<const BYTE *>(v), 2);

    std::vector<std::string> keys;
    char name[64];
    for (DWORD i = 0;; ++i) {
        DWORD cch = sizeof name;
        LSTATUS st = RegEnumKeyExA(root, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (st == ERROR_NO_MORE_ITEMS)
            break;
        ASSERT_EQ(ERROR_SUCCESS, st);
        keys.push_back(name);
    }
    EXPECT_EQ((std::vector<std::string>{"a", "a-b", "b", "c"}), keys);

    std::vector<std::string> values;
    for (DWORD i = 0;; ++i) {
        DWORD cch = sizeof name, type = 0, cb = 0;
        LSTATUS st = RegEnumValueA(root, i, name, &cch, nullptr, &type, nullptr, &cb);
        if (st == ERROR_NO_MORE_ITEMS)
            break;
        ASSERT_EQ(ERROR_SUCCESS, st);
        EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
        EXPECT_EQ(2u, cb);
        values.push_back(name);
    }
    EXPECT_EQ((std::vector<std::string>{"z", "y", "x"}), values);

    DWORD small = 1;
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExA(root, 0, name, &small, nullptr, nullptr, nullptr, nullptr));
    RegCloseKey(root);
}

TEST_F(RegistryTest, QueryReportsSizesAndShortBuffers)
{
    HKEY h = Create(HKEY_CURRENT_USER, "Query");
    RegSetValueExA(h, "s", 0, REG_SZ, reinterpret_cast<const BYTE *>("hello"), 6);

    DWORD cb = 0, type = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(h, "s", nullptr, &type, nullptr, &cb));
    EXPECT_EQ(6u, cb);
    char buf[8] = "#######";
    cb = 3;
    EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExA(h, "s", nullptr, nullptr, reinterpret_cast<LPBYTE>(buf), &cb));
    EXPECT_EQ(6u, cb);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(h, "missing", nullptr, nullptr, nullptr, &cb));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(h, nullptr, nullptr, nullptr, nullptr, &cb)) << "no default";
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              RegQueryValueExA(h, "s", nullptr, nullptr, reinterpret_cast<LPBYTE>(buf), nullptr));
    RegCloseKey(h);
}

TEST_F(RegistryTest, DeletingKeysAndValues)
{
    HKEY h = Create(HKEY_CURRENT_USER, "Del\\Child\\Grandchild");
    RegCloseKey(h);
    h = Create(HKEY_CURRENT_USER, "Del");
    RegSetValueExA(h, "v", 0, REG_SZ, reinterpret_cast<const BYTE *>("1"), 2);

    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_CURRENT_USER, "Del\\Child")) << "has a subkey";
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_CURRENT_USER, "Del\\Child\\Grandchild"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyA(HKEY_CURRENT_USER, "Del\\Child\\Grandchild"));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueA(h, "V"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueA(h, "v"));

    RegCloseKey(Create(h, "Child\\X\\Y"));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_CURRENT_USER, "Del"));
    HKEY gone = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_CURRENT_USER, "Del", 0, KEY_READ, &gone));
    EXPECT_EQ(nullptr, gone);
    EXPECT_EQ(ERROR_KEY_DELETED, RegSetValueExA(h, "v", 0, REG_SZ, reinterpret_cast<const BYTE *>("1"), 2))
        << "a handle to a removed key";
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteTreeA(HKEY_CURRENT_USER, "Del"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_CURRENT_USER, ""));
    RegCloseKey(h);

    // A null subkey empties the key but keeps it.
    h = Create(HKEY_CURRENT_USER, "Keep\\Sub");
    RegCloseKey(h);
    h = Create(HKEY_CURRENT_USER, "Keep");
    RegSetValueExA(h, "v", 0, REG_SZ, reinterpret_cast<const BYTE *>("1"), 2);
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeA(h, nullptr));
    char name[16];
    DWORD cch = sizeof name;
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyExA(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValueA(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
    RegCloseKey(h);
}

TEST_F(RegistryTest, BadArgumentsAndHandles)
{
    HKEY h = nullptr;
    DWORD v = 1;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegOpenKeyExA(HKEY_CURRENT_USER, "x", 0, KEY_READ, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              RegCreateKeyExA(HKEY_CURRENT_USER, "x", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_BAD_PATHNAME, RegCreateKeyA(HKEY_CURRENT_USER, "\\lead", &h));
    EXPECT_EQ(ERROR_BAD_PATHNAME, RegCreateKeyA(HKEY_CURRENT_USER, "a\\\\b", &h));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegCreateKeyA(HKEY_CURRENT_USER, "line\nbreak", &h));
    EXPECT_EQ(nullptr, h);

    HKEY bogus = reinterpret_cast<HKEY>(&v);
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegSetValueExA(bogus, "v", 0, REG_DWORD, reinterpret_cast<BYTE *>(&v), 4));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(bogus));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(nullptr));

    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_CURRENT_USER, "Args", &h));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegSetValueExA(h, "v", 0, REG_BINARY, nullptr, 4));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(h));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(h)) << "closed twice";
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_CLASSES_ROOT));

    // A read-only handle cannot write, as on Windows.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, "Args", 0, KEY_READ, &h));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegSetValueExA(h, "v", 0, REG_DWORD, reinterpret_cast<BYTE *>(&v), 4));
    RegCloseKey(h);
}

// Texts that are not a hive: each makes every call fail, and the file is never touched.
TEST_F(RegistryTest, CorruptHiveFailsEveryCallAndIsKept)
{
    const char *const texts[] = {
        "garbage\n",
        "Windows Registry Editor Version 5.00\n\n\"v\"=\"outside a key\"\n",
        "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\X\n",
        "Windows Registry Editor Version 5.00\n\n[HKEY_NOWHERE\\X]\n",
        "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\X]\n\"v\"=\"unterminated\n",
        "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\X]\n\"v\"=\"bad \\q escape\"\n",
        "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\X]\n\"v\"=dword:123456789\n",
        "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\X]\n\"v\"=hex:0g\n",
        "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\X]\nv=1\n",
        // cut off in the middle of a line while it was written or copied
        "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\X]\n\"v\"=dword:0000",
        "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\X]\n\"v\"=hex:01,ab",
        "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\X]\n\"v\"=\"/opt/lib\"",
    };
    for (const char *text : texts) {
        m_hive.Write(text);
        HKEY h = nullptr;
        DWORD cb = 0;
        char name[8];
        DWORD cch = sizeof name;
        EXPECT_EQ(ERROR_REGISTRY_CORRUPT, RegOpenKeyExA(HKEY_CURRENT_USER, "X", 0, KEY_READ, &h)) << text;
        EXPECT_EQ(ERROR_REGISTRY_CORRUPT, RegCreateKeyA(HKEY_CURRENT_USER, "New", &h)) << text;
        EXPECT_EQ(ERROR_REGISTRY_CORRUPT,
                  RegSetValueExA(HKEY_CURRENT_USER, "v", 0, REG_SZ, reinterpret_cast<const BYTE *>("1"), 2));
        EXPECT_EQ(ERROR_REGISTRY_CORRUPT, RegQueryValueExA(HKEY_CURRENT_USER, "v", nullptr, nullptr, nullptr, &cb));
        EXPECT_EQ(ERROR_REGISTRY_CORRUPT,
                  RegEnumKeyExA(HKEY_CURRENT_USER, 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(ERROR_REGISTRY_CORRUPT, RegDeleteTreeA(HKEY_CURRENT_USER, "X"));
        EXPECT_EQ(ERROR_REGISTRY_CORRUPT, RegDeleteValueA(HKEY_CURRENT_USER, "v"));
        EXPECT_EQ(text, m_hive.Read());
    }
    // Once repaired, the registry works again.
    m_hive.Write("");
    HKEY h = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_CURRENT_USER, "New", &h));
    RegCloseKey(h);
}

// The rule the registry follows, as a tool names the hive in its messages:
// NV_REGISTRY, else an absolute XDG_CONFIG_HOME, else HOME; a short buffer
// gets the start and the whole length.
TEST_F(RegistryTest, TheHivePathFollowsTheEnvironment)
{
    const std::string saved = m_hive.Path();
    const char *xdgWas = getenv("XDG_CONFIG_HOME");
    const std::string xdgSaved = xdgWas ? xdgWas : "";
    const char *homeWas = getenv("HOME");
    const std::string homeSaved = homeWas ? homeWas : "";
    auto hivePath = [] {
        std::string path(NvRegGetHivePath(nullptr, 0), '\0');
        NvRegGetHivePath(path.data(), static_cast<DWORD>(path.size() + 1));
        return path;
    };
    EXPECT_EQ(saved, hivePath());
    char shortBuffer[5];
    EXPECT_EQ(saved.size(), NvRegGetHivePath(shortBuffer, sizeof shortBuffer));
    EXPECT_EQ(saved.substr(0, 4), shortBuffer);

    unsetenv("NV_REGISTRY");
    setenv("XDG_CONFIG_HOME", "/config", 1);
    EXPECT_EQ("/config/norvane/registry.reg", hivePath());
    setenv("XDG_CONFIG_HOME", "relative", 1); // not absolute: the home folder's
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ("/home/someone/.config/norvane/registry.reg", hivePath());

    setenv("NV_REGISTRY", saved.c_str(), 1);
    if (homeWas)
        setenv("HOME", homeSaved.c_str(), 1);
    else
        unsetenv("HOME");
    if (xdgWas)
        setenv("XDG_CONFIG_HOME", xdgSaved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

// The bytes this process has read so far (rchar of /proc/self/io).
unsigned long long BytesRead()
{
    std::ifstream io("/proc/self/io");
    std::string name;
    unsigned long long value = 0;
    while (io >> name >> value)
        if (name == "rchar:")
            return value;
    return 0;
}

std::string QueryText(const char *name)
{
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Norvane", 0, KEY_READ, &h) != ERROR_SUCCESS)
        return "(no key)";
    char value[64] = {};
    DWORD cb = sizeof value - 1;
    const LSTATUS st = RegQueryValueExA(h, name, nullptr, nullptr, reinterpret_cast<BYTE *>(value), &cb);
    RegCloseKey(h);
    return st == ERROR_SUCCESS ? value : "(no value)";
}

std::string HiveWithValue(const std::string &value)
{
    return "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Norvane]\n\"v\"=\"" + value +
           "\"\n\"filler\"=\"" + std::string(4000, 'x') + "\"\n";
}

// A file that has not changed since it was read is not read again, however
// many calls follow, once its times lie before the clock's current tick.
TEST_F(RegistryTest, AnUnchangedHiveIsReadOnce)
{
    m_hive.Write(HiveWithValue("one"));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ASSERT_EQ("one", QueryText("v"));
    const unsigned long long before = BytesRead();
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ("one", QueryText("v"));
    EXPECT_LT(BytesRead() - before, 4000u) << "the hive was read again";
}

// Every change of the file is seen at the next call, also one in place that
// keeps the file's size, within the tick it was read in or with its
// modification time set back as it was.
TEST_F(RegistryTest, AChangeInPlaceIsSeenThoughItKeepsSizeAndTime)
{
    const struct timespec old[2] = {{time(nullptr) - 10, 5000}, {time(nullptr) - 10, 5000}};
    m_hive.Write(HiveWithValue("aaaa"));
    ASSERT_EQ(0, utimensat(AT_FDCWD, m_hive.Path().c_str(), old, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(40)); // its change time too is old now
    EXPECT_EQ("aaaa", QueryText("v"));
    m_hive.Write(HiveWithValue("bbbb"));
    ASSERT_EQ(0, utimensat(AT_FDCWD, m_hive.Path().c_str(), old, 0));
    EXPECT_EQ("bbbb", QueryText("v"));
    // Changed again at once, within the same tick.
    m_hive.Write(HiveWithValue("cccc"));
    EXPECT_EQ("cccc", QueryText("v"));
    m_hive.Write(HiveWithValue("dddd"));
    EXPECT_EQ("dddd", QueryText("v"));
}

TEST_F(RegistryTest, MissingHiveIsEmptyAndParentFoldersAreCreated)
{
    std::string dir = m_hive.Path() + ".d";
    std::string path = dir + "/sub/registry.reg";
    setenv("NV_REGISTRY", path.c_str(), 1);
    HKEY h = nullptr;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &h));
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_CURRENT_USER, "Software", &h));
    RegCloseKey(h);
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/sub").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    EXPECT_EQ(0, stat(path.c_str(), &st));
    unlink(path.c_str());
    unlink((path + ".lock").c_str());
    rmdir((dir + "/sub").c_str());
    rmdir(dir.c_str());
}

TEST_F(RegistryTest, ConcurrentProcessesLoseNoChange)
{
    const int kChildren = 8, kKeysEach = 12;
    std::vector<pid_t> pids;
    for (int c = 0; c < kChildren; ++c) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            for (int k = 0; k < kKeysEach; ++k) {
                std::string sub = "Software\\Race\\P" + std::to_string(c) + "\\K" + std::to_string(k);
                HKEY h = nullptr;
                if (RegCreateKeyA(HKEY_CURRENT_USER, sub.c_str(), &h) != ERROR_SUCCESS) {
                    ++failures;
                    continue;
                }
                DWORD v = static_cast<DWORD>(c * 100 + k);
                failures += RegSetValueExA(h, "v", 0, REG_DWORD, reinterpret_cast<BYTE *>(&v), 4) != ERROR_SUCCESS;
                RegCloseKey(h);
            }
            _exit(failures);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
    }
    for (int c = 0; c < kChildren; ++c) {
        for (int k = 0; k < kKeysEach; ++k) {
            std::string sub = "Software\\Race\\P" + std::to_string(c) + "\\K" + std::to_string(k);
            HKEY h = nullptr;
            ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, sub.c_str(), 0, KEY_READ, &h)) << sub;
            DWORD v = 0, cb = 4;
            EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(h, "v", nullptr, nullptr, reinterpret_cast<BYTE *>(&v), &cb));
            EXPECT_EQ(static_cast<DWORD>(c * 100 + k), v);
            RegCloseKey(h);
        }
    }
    const std::string folder = m_hive.Path().substr(0, m_hive.Path().rfind('/'));
    const std::string tmp = m_hive.Path().substr(folder.size() + 1) + ".tmp.";
    DIR *d = opendir(folder.c_str());
    ASSERT_NE(nullptr, d);
    while (dirent *e = readdir(d))
        EXPECT_NE(0u, std::string(e->d_name).rfind(tmp, 0)) << "no temporary file is left: " << e->d_name;
    closedir(d);
}

// The temporary file of a change is a new file of its own: a link that
// someone put where an older writer would have written is never followed.
TEST_F(RegistryTest, ChangesNeverWriteThroughALinkBesideTheHive)
{
    const std::string victim = m_hive.Path() + ".victim";
    { std::ofstream(victim) << "keep me"; }
    const std::string link = m_hive.Path() + ".tmp." + std::to_string(getpid());
    ASSERT_EQ(0, symlink(victim.c_str(), link.c_str()));
    HKEY h = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_CURRENT_USER, "Software\\Linked", &h));
    RegCloseKey(h);
    std::ifstream in(victim);
    EXPECT_EQ("keep me", std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    EXPECT_NE(std::string::npos, m_hive.Read().find("[HKEY_CURRENT_USER\\Software\\Linked]"));
    unlink(link.c_str());
    unlink(victim.c_str());
}

// A hive path that is a folder or a FIFO fails every call at once.
TEST_F(RegistryTest, AHiveThatIsNoFileFailsWithoutWaiting)
{
    const std::string other = m_hive.Path() + ".other";
    for (bool fifo : {false, true}) {
        ASSERT_EQ(0, fifo ? mkfifo(other.c_str(), 0600) : mkdir(other.c_str(), 0700));
        setenv("NV_REGISTRY", other.c_str(), 1);
        HKEY h = nullptr;
        EXPECT_EQ(ERROR_CANTREAD, RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &h));
        EXPECT_EQ(ERROR_CANTREAD, RegCreateKeyA(HKEY_CURRENT_USER, "Software", &h));
        setenv("NV_REGISTRY", m_hive.Path().c_str(), 1);
        fifo ? unlink(other.c_str()) : rmdir(other.c_str());
    }
}

// While a process holds the hive for itself, another one's change waits.
TEST_F(RegistryTest, ExclusiveChangesKeepOthersOut)
{
    ASSERT_EQ(ERROR_SUCCESS, NvRegBeginExclusive());
    ASSERT_EQ(ERROR_SUCCESS, NvRegBeginExclusive()); // nests
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        HKEY h = nullptr;
        LSTATUS st = RegCreateKeyA(HKEY_CURRENT_USER, "Software\\Child", &h);
        char c = 1;
        (void)!write(ready[1], &c, 1);
        _exit(st == ERROR_SUCCESS ? 0 : 1);
    }
    HKEY h = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_CURRENT_USER, "Software\\Parent", &h));
    RegCloseKey(h);
    pollfd p = {ready[0], POLLIN, 0};
    EXPECT_EQ(0, poll(&p, 1, 100)) << "the other process changed the hive while it was held";
    EXPECT_EQ(ERROR_SUCCESS, NvRegEndExclusive());
    EXPECT_EQ(0, poll(&p, 1, 100)) << "still held once";
    EXPECT_EQ(ERROR_SUCCESS, NvRegEndExclusive());
    EXPECT_EQ(ERROR_NOT_LOCKED, NvRegEndExclusive());
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Child", 0, KEY_READ, &h));
    RegCloseKey(h);
    close(ready[0]);
    close(ready[1]);
}

} // namespace
