// Owning interface references, _com_error and _bstr_t (comdef.h).
#include <comdef.h>

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct IFoo : public IUnknown {
    STDMETHOD(Foo)(LONG *p) = 0;
};
struct IBar : public IUnknown {
    STDMETHOD(Bar)() = 0;
};
NV_GUID_CONSTANT(IID_IFoo, 0x1d7e0c01, 0x0001, 0x4000, 0x80, 0, 0, 0, 0, 0, 0, 1);
NV_GUID_CONSTANT(IID_IBar, 0x1d7e0c01, 0x0002, 0x4000, 0x80, 0, 0, 0, 0, 0, 0, 2);
_COM_SMARTPTR_TYPEDEF(IFoo, IID_IFoo);
_COM_SMARTPTR_TYPEDEF(IBar, IID_IBar);

// An object with IFoo, IBar and IRunnableObject whose answer to a query for
// IBar is set by the test, and which records what was done to it.
class CFake : public IFoo, public IBar, public IRunnableObject {
public:
    HRESULT m_barAnswer = S_OK;
    bool m_runnable = true;
    LONG m_refs = 1;
    std::vector<std::string> *m_log = nullptr;

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        Log("QI");
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IFoo)
            *ppv = static_cast<IFoo *>(this);
        else if (riid == IID_IBar) {
            if (FAILED(m_barAnswer))
                return m_barAnswer;
            *ppv = static_cast<IBar *>(this);
        } else if (riid == IID_IRunnableObject && m_runnable)
            *ppv = static_cast<IRunnableObject *>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_refs); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--m_refs); }
    STDMETHODIMP Foo(LONG *p) override
    {
        *p = 7;
        return S_OK;
    }
    STDMETHODIMP Bar() override { return S_OK; }
    STDMETHODIMP GetRunningClass(LPCLSID) override { return E_NOTIMPL; }
    STDMETHODIMP Run(void *) override
    {
        Log("Run");
        return S_OK;
    }
    STDMETHODIMP_(BOOL) IsRunning() override { return FALSE; }
    STDMETHODIMP LockRunning(BOOL, BOOL) override { return S_OK; }
    STDMETHODIMP SetContainedObject(BOOL) override { return S_OK; }

private:
    void Log(const char *what)
    {
        if (m_log)
            m_log->push_back(what);
    }
};

// How a new IBar reference is taken from an IFoo one.
using Take = void (*)(IFoo *pFoo, IBarPtr &out);
struct TakeCase {
    const char *label;
    Take take;
};
const TakeCase kTakes[] = {
    {"construct from raw", [](IFoo *p, IBarPtr &out) { IBarPtr bar(p); out = bar; }},
    {"construct from reference", [](IFoo *p, IBarPtr &out) { IFooPtr foo(p); IBarPtr bar(foo); out = bar; }},
    {"assign from raw", [](IFoo *p, IBarPtr &out) { out = p; }},
    {"assign from reference", [](IFoo *p, IBarPtr &out) { IFooPtr foo(p); out = foo; }},
};

TEST(ComPtr, QueryFollowsTheFailureConvention)
{
    struct Answer {
        HRESULT answer;
        bool filled;
        HRESULT raised;
    };
    const Answer answers[] = {
        {S_OK, true, S_OK},
        {E_NOINTERFACE, false, S_OK},
        {E_FAIL, false, E_FAIL},
        {E_UNEXPECTED, false, E_UNEXPECTED},
        {E_OUTOFMEMORY, false, E_OUTOFMEMORY},
    };
    for (const auto &take : kTakes) {
        for (const auto &a : answers) {
            CFake obj;
            obj.m_barAnswer = a.answer;
            HRESULT raised = S_OK;
            {
                IBarPtr out;
                try {
                    take.take(&obj, out);
                } catch (const _com_error &e) {
                    raised = e.Error();
                }
                EXPECT_EQ(a.raised, raised) << take.label << " " << std::hex << a.answer;
                EXPECT_EQ(a.filled, out != nullptr) << take.label << " " << std::hex << a.answer;
            }
            EXPECT_EQ(1, obj.m_refs) << take.label << ": every reference taken was released";
        }
        // From an empty source: empty, no exception.
        IBarPtr out;
        EXPECT_NO_THROW(take.take(nullptr, out)) << take.label;
        EXPECT_TRUE(out == nullptr) << take.label;
    }
}

TEST(ComPtr, EmptyReferencesRaiseEPointer)
{
    struct Use {
        const char *label;
        void (*use)(IFooPtr &p);
    };
    const Use uses[] = {
        {"->", [](IFooPtr &p) { LONG v; p->Foo(&v); }},
        {"*", [](IFooPtr &p) { (void)(*p); }},
        {"AddRef", [](IFooPtr &p) { p.AddRef(); }},
        {"Release", [](IFooPtr &p) { p.Release(); }},
    };
    for (const auto &u : uses) {
        IFooPtr p;
        HRESULT hr = S_OK;
        try {
            u.use(p);
        } catch (const _com_error &e) {
            hr = e.Error();
        }
        EXPECT_EQ(E_POINTER, hr) << u.label;
    }
    IFooPtr p;
    void *pv = reinterpret_cast<void *>(1);
    EXPECT_EQ(E_POINTER, p.QueryInterface(IID_IBar, &pv)) << "returns, does not raise";
    EXPECT_EQ(nullptr, pv);
}

TEST(ComPtr, OwnsExactlyOneReference)
{
    CFake obj;
    {
        IFooPtr a(&obj);
        EXPECT_EQ(2, obj.m_refs);
        IFooPtr b(a);
        IFooPtr c;
        c = b;
        EXPECT_EQ(4, obj.m_refs);
        IFooPtr d(std::move(c));
        EXPECT_TRUE(c == nullptr);
        EXPECT_EQ(4, obj.m_refs);
        b.Release();
        EXPECT_TRUE(!b);
        EXPECT_EQ(3, obj.m_refs);
        IFoo *raw = d.Detach();
        EXPECT_EQ(3, obj.m_refs);
        b.Attach(raw);
        EXPECT_EQ(3, obj.m_refs);
        IFoo **out = &b; // releases what it held
        EXPECT_EQ(2, obj.m_refs);
        EXPECT_EQ(nullptr, *out);
        LONG v = 0;
        EXPECT_EQ(S_OK, a->Foo(&v));
        EXPECT_EQ(7, v);
        IUnknownPtr unk(a);
        EXPECT_TRUE(unk == a) << "same object";
        const IFooPtr &same = a;
        a = same; // self-assignment keeps the reference
        EXPECT_EQ(3, obj.m_refs);
    }
    EXPECT_EQ(1, obj.m_refs);
}

HRESULT _com_issue_errorex_caught(HRESULT hr)
{
    CFake obj;
    try {
        _com_issue_errorex(hr, static_cast<IFoo *>(&obj), IID_IFoo);
    } catch (const _com_error &e) {
        return e.Error();
    }
    return S_OK;
}

TEST(ComPtr, IssueErrorRaisesTheHresult)
{
    EXPECT_EQ(static_cast<HRESULT>(0x8004022a), _com_issue_errorex_caught(static_cast<HRESULT>(0x8004022a)));
    EXPECT_THROW(_com_issue_error(E_FAIL), _com_error);
}

// CreateInstance through a class the test serves from the built-in table.
const CLSID CLSID_Fake = {0x1d7e0c02, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 3}};
CFake *g_pNext = nullptr;
std::vector<std::string> g_log;
HRESULT g_createResult = S_OK;

struct CFakeFactory : public IClassFactory {
    STDMETHODIMP QueryInterface(REFIID, void **ppv) override
    {
        *ppv = this;
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown *, REFIID riid, void **ppv) override
    {
        g_log.push_back(riid == IID_IUnknown ? "Create(IUnknown)" : riid == IID_IFoo ? "Create(IFoo)" : "Create(?)");
        if (FAILED(g_createResult)) {
            *ppv = nullptr;
            return g_createResult;
        }
        return g_pNext->QueryInterface(riid, ppv);
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
} g_fakeFactory;

HRESULT FakeGetClassObject(REFCLSID, REFIID riid, LPVOID *ppv) { return g_fakeFactory.QueryInterface(riid, ppv); }

class ComPtrCreate : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(S_OK, CoInitialize(nullptr));
        NvCoRegisterBuiltinClass(CLSID_Fake, FakeGetClassObject);
        g_log.clear();
        g_createResult = S_OK;
        m_obj.m_log = &g_log;
        g_pNext = &m_obj;
    }
    void TearDown() override
    {
        NvCoRegisterBuiltinClass(CLSID_Fake, nullptr);
        CoUninitialize();
    }
    CTempHive m_hive; // creating an unknown class looks in the registry
    CFake m_obj;
};

TEST_F(ComPtrCreate, LocalServerContextCreatesRunsThenQueries)
{
    IBarPtr bar;
    EXPECT_EQ(S_OK, bar.CreateInstance(CLSID_Fake, nullptr, 7));
    EXPECT_TRUE(bar != nullptr);
    EXPECT_EQ((std::vector<std::string>{"Create(IUnknown)", "QI", "QI", "Run", "QI"}), g_log);
    bar = nullptr;
    EXPECT_EQ(1, m_obj.m_refs);

    g_log.clear();
    m_obj.m_barAnswer = E_NOINTERFACE;
    EXPECT_EQ(E_NOINTERFACE, bar.CreateInstance(CLSID_Fake, nullptr, CLSCTX_ALL));
    EXPECT_TRUE(bar == nullptr);
    EXPECT_EQ(1, m_obj.m_refs);

    // Without IRunnableObject the object counts as running.
    g_log.clear();
    m_obj.m_barAnswer = S_OK;
    m_obj.m_runnable = false;
    EXPECT_EQ(S_OK, bar.CreateInstance(CLSID_Fake, nullptr, 7));
    EXPECT_EQ((std::vector<std::string>{"Create(IUnknown)", "QI", "QI", "QI"}), g_log);
}

TEST_F(ComPtrCreate, InprocContextAsksForTheInterfaceDirectly)
{
    IFooPtr foo;
    EXPECT_EQ(S_OK, foo.CreateInstance(CLSID_Fake, nullptr, CLSCTX_INPROC_SERVER));
    EXPECT_EQ((std::vector<std::string>{"Create(IFoo)", "QI"}), g_log);
}

TEST_F(ComPtrCreate, FailuresAreReturnedAndLeaveTheReferenceEmpty)
{
    IFooPtr foo(&m_obj);
    g_createResult = E_OUTOFMEMORY;
    EXPECT_EQ(E_OUTOFMEMORY, foo.CreateInstance(CLSID_Fake, nullptr, 7));
    EXPECT_TRUE(foo == nullptr);
    EXPECT_EQ(1, m_obj.m_refs) << "the old reference was released";
    const CLSID unknown = {0x1d7e0c03, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
    EXPECT_EQ(REGDB_E_CLASSNOTREG, foo.CreateInstance(unknown));
    EXPECT_EQ(CO_E_CLASSSTRING, foo.CreateInstance("not a class"));
    g_createResult = S_OK;
    EXPECT_EQ(S_OK, foo.CreateInstance("{1D7E0C02-0000-4000-8000-000000000003}", nullptr, CLSCTX_INPROC_SERVER));
    EXPECT_TRUE(foo != nullptr);
    foo = nullptr;
    g_createResult = E_OUTOFMEMORY;

    // The creating constructor raises everything but E_NOINTERFACE.
    HRESULT raised = S_OK;
    try {
        IFooPtr p(CLSID_Fake);
    } catch (const _com_error &e) {
        raised = e.Error();
    }
    EXPECT_EQ(E_OUTOFMEMORY, raised);
    g_createResult = S_OK;
    m_obj.m_barAnswer = E_NOINTERFACE;
    EXPECT_NO_THROW({
        IBarPtr p(CLSID_Fake);
        EXPECT_TRUE(p == nullptr);
    });
}

// ---- _com_error ----

std::string Made(HRESULT hr, const char *system)
{
    LPSTR text = nullptr;
    if (system) {
        text = static_cast<LPSTR>(LocalAlloc(LMEM_FIXED, strlen(system) + 1));
        strcpy(text, system);
    }
    LPSTR out = _com_error::MakeErrorText(hr, text);
    std::string s = out ? out : "<null>";
    if (out)
        LocalFree(out);
    return s;
}

TEST(ComError, ErrorTextRules)
{
    struct Case {
        uint32_t hr;
        const char *system;
        const char *expected;
    };
    const Case cases[] = {
        {0x80004005, "Unspecified error\r\n", "Unspecified error"},
        {0x80004005, "one line\n", "one line"},
        {0x80004005, "\n", "\n"},
        {0x80004005, "a\r\r\n", "a\r"},
        {0x80004005, "no break\r", "no break\r"},
        {0x80040201, nullptr, "IDispatch error #1"},
        {0x8004022a, nullptr, "IDispatch error #42"},
        {0x8004FFFF, nullptr, "IDispatch error #65023"},
        {0x80040200, nullptr, "Unknown error 0x80040200"},
        {0x800401FF, nullptr, "Unknown error 0x800401FF"},
        {0x80050000, nullptr, "Unknown error 0x80050000"},
        {0x0000ABCD, nullptr, "Unknown error 0xABCD"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, Made(static_cast<HRESULT>(c.hr), c.system)) << std::hex << c.hr;
}

TEST(ComError, MessageComesFromTheSystemOnceAndLivesWithTheObject)
{
    _com_error e(E_FAIL);
    const char *first = e.ErrorMessage();
    ASSERT_NE(nullptr, first);
    EXPECT_GT(strlen(first), 0u);
    EXPECT_NE('\n', first[strlen(first) - 1]);
    EXPECT_EQ(first, e.ErrorMessage()) << "made once";

    LPSTR system = nullptr;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(E_FAIL), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<LPSTR>(&system), 0, nullptr);
    ASSERT_GT(n, 2u);
    EXPECT_EQ(std::string(system, n - 2), first);
    LocalFree(system);

    _com_error copy(e);
    EXPECT_EQ(E_FAIL, copy.Error());
    EXPECT_STREQ(first, copy.ErrorMessage());
    EXPECT_NE(first, copy.ErrorMessage()) << "each object owns its text";

    _com_error dispatch(static_cast<HRESULT>(0x8004FF00));
    EXPECT_EQ(0xFD00, dispatch.WCode());
    EXPECT_STREQ("IDispatch error #64768", dispatch.ErrorMessage());
    EXPECT_EQ(0, _com_error(E_FAIL).WCode());
}

// ---- _bstr_t ----

TEST(BstrT, ConvertsThroughTheAnsiCodePageAndSharesCopies)
{
    _bstr_t s("h\xC3\xA9llo"); // "héllo" in UTF-8
    EXPECT_EQ(5u, s.length());
    const OLECHAR *w = s;
    EXPECT_EQ(u'\u00e9', w[1]);
    EXPECT_EQ(5u, SysStringLen(static_cast<BSTR>(s)));
    EXPECT_STREQ("h\xC3\xA9llo", static_cast<const char *>(s));

    _bstr_t copy = s;
    EXPECT_EQ(static_cast<BSTR>(copy), static_cast<BSTR>(s)) << "copies share the buffer";
    s = "other";
    EXPECT_STREQ("h\xC3\xA9llo", static_cast<const char *>(copy)) << "changing one leaves the copy";
    s += _bstr_t(u"!");
    EXPECT_STREQ("other!", static_cast<const char *>(s));
    EXPECT_TRUE(_bstr_t("a") < _bstr_t("b"));
    EXPECT_TRUE(_bstr_t("") == _bstr_t());

    _bstr_t empty;
    EXPECT_EQ(nullptr, static_cast<const char *>(empty));
    EXPECT_EQ(0u, empty.length());
    EXPECT_TRUE(!empty);

    BSTR owned = copy.copy();
    EXPECT_NE(owned, static_cast<BSTR>(copy));
    _bstr_t adopted(owned, false);
    EXPECT_EQ(owned, static_cast<BSTR>(adopted));
    BSTR detached = adopted.Detach();
    EXPECT_EQ(owned, detached);
    SysFreeString(detached);

    _bstr_t out;
    *out.GetAddress() = SysAllocString(u"filled");
    EXPECT_STREQ("filled", static_cast<const char *>(out));
}

} // namespace
