// The writer tests' epoch file component: one epoch file in memory, a line
// per call, and the failures a test names (FakeEpochStore.h describes the
// lines and settings). Stores, roots and elements share the one file; each
// element object keeps its own stream positions. The server is registered
// by the tests themselves; DllRegisterServer does nothing.
#include "FakeEpochStore.h"

#include <oleauto.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <type_traits>

namespace {

struct CRule {
    std::string object; // empty: any object
    std::string method;
    int nth = 0; // 0: every call
    HRESULT hr = E_FAIL;
    int seen = 0;
};

struct CState {
    std::mutex lock;
    std::vector<std::string> calls;
    std::vector<CRule> rules;
    HRESULT openResult = STG_E_FILENOTFOUND;
    LONG rowLength = -1; // -1: by kind
    SHORT fill = -2;
    std::vector<std::string> without;
    std::vector<std::string> rootWithout;
    // "[<object>|]<interface>": Seek lands at the position given instead.
    std::vector<std::pair<std::string, LONGLONG>> seekTo;
    // "[<object>|]<interface>": Write takes one value fewer than asked.
    std::vector<std::string> shortWrite;
    FakeEpochFile file;
};

// Whether a "[<object>|]<interface>" setting names this object's interface.
bool Names(const std::string &setting, const std::string &object, const std::string &iface)
{
    const size_t bar = setting.find('|');
    if (bar == std::string::npos)
        return setting == iface;
    return setting.compare(0, bar, object) == 0 && setting.compare(bar + 1, std::string::npos, iface) == 0;
}

CState &State()
{
    static CState s_state;
    return s_state;
}

std::vector<std::string> SplitList(const std::string &text)
{
    std::vector<std::string> items;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty())
            items.push_back(item);
    return items;
}

void Configure(CState &s, const std::string &settings)
{
    std::stringstream in(settings);
    for (std::string token; std::getline(in, token, ';');) {
        if (token.empty())
            continue;
        const size_t eq = token.find('=');
        const std::string key = token.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : token.substr(eq + 1);
        if (key == "fail") {
            CRule rule;
            const size_t hrAt = value.find('=');
            if (hrAt != std::string::npos) {
                rule.hr = static_cast<HRESULT>(strtoul(value.c_str() + hrAt + 1, nullptr, 16));
                value.resize(hrAt);
            }
            const size_t at = value.find('@');
            if (at != std::string::npos) {
                rule.nth = atoi(value.c_str() + at + 1);
                value.resize(at);
            }
            const size_t bar = value.find('|');
            if (bar != std::string::npos) {
                rule.object = value.substr(0, bar);
                value.erase(0, bar + 1);
            }
            rule.method = value;
            s.rules.push_back(rule);
        } else if (key == "open") {
            s.openResult = static_cast<HRESULT>(strtoul(value.c_str(), nullptr, 16));
        } else if (key == "valid") {
            s.file.valid = atoi(value.c_str());
        } else if (key == "rowlength") {
            s.rowLength = atoi(value.c_str());
        } else if (key == "fill") {
            s.fill = static_cast<SHORT>(atoi(value.c_str()));
        } else if (key == "without") {
            s.without = SplitList(value);
        } else if (key == "rootwithout") {
            s.rootWithout = SplitList(value);
        } else if (key == "seekto") {
            const size_t at = value.rfind('=');
            s.seekTo.emplace_back(value.substr(0, at), at == std::string::npos ? 0 : atoll(value.c_str() + at + 1));
        } else if (key == "shortwrite") {
            s.shortWrite.push_back(value);
        }
    }
}

// Writes the call's line; true when a rule fails it, with *phr its result.
bool Fails(const std::string &object, const char *method, const std::string &args, HRESULT *phr)
{
    CState &s = State();
    std::lock_guard<std::mutex> lock(s.lock);
    s.calls.push_back(object + "|" + method + (args.empty() ? "" : " ") + args);
    for (CRule &rule : s.rules) {
        if (rule.method != method || (!rule.object.empty() && rule.object != object))
            continue;
        ++rule.seen;
        if (rule.nth == 0 || rule.nth == rule.seen) {
            *phr = rule.hr;
            return true;
        }
    }
    return false;
}

#define FAKE_CALL(object, method, args)                                                                        \
    do {                                                                                                       \
        HRESULT hrFail_ = S_OK;                                                                                \
        if (Fails(object, method, args, &hrFail_))                                                             \
            return hrFail_;                                                                                    \
    } while (0)

std::string Narrow(BSTR text)
{
    std::string out;
    for (UINT i = 0; text && i < SysStringLen(text); ++i)
        out += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
    return out;
}

std::string Num(double v)
{
    char text[40];
    snprintf(text, sizeof text, "%.17g", v);
    return text;
}

std::string Num(LONGLONG v) { return std::to_string(v); }

bool Lacks(const std::vector<std::string> &list, const char *name)
{
    for (const std::string &item : list)
        if (item == name)
            return true;
    return false;
}

// ---- reference counting ----

class CObject
{
public:
    virtual ~CObject() = default;
    ULONG DoAddRef() { return static_cast<ULONG>(++m_refs); }
    ULONG DoRelease()
    {
        const long n = --m_refs;
        if (n == 0)
            delete this;
        return static_cast<ULONG>(n);
    }

private:
    std::atomic<long> m_refs{1};
};

template <class I> HRESULT Hand(I *p, void **ppv)
{
    p->AddRef();
    *ppv = p;
    return S_OK;
}

// ---- the root ----

class CRoot : public IEpochFileRoot, public IEpochCommit, public CObject
{
public:
    HRESULT QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        std::lock_guard<std::mutex> lock(State().lock);
        if (riid == IID_IUnknown)
            return Hand(static_cast<IEpochFileRoot *>(this), ppv);
        if (riid == IID_IEpochFileRoot && !Lacks(State().rootWithout, "IEpochFileRoot"))
            return Hand(static_cast<IEpochFileRoot *>(this), ppv);
        if (riid == IID_IEpochCommit && !Lacks(State().rootWithout, "IEpochCommit"))
            return Hand(static_cast<IEpochCommit *>(this), ppv);
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return DoAddRef(); }
    ULONG Release() override { return DoRelease(); }

#define ROOT_GET(Name, field)                                                                                 \
    HRESULT get_##Name(LONG *p) override                                                                      \
    {                                                                                                         \
        FAKE_CALL("root", "IEpochFileRoot::get_" #Name, "");                                                  \
        std::lock_guard<std::mutex> lock(State().lock);                                                       \
        *p = State().file.field;                                                                              \
        return S_OK;                                                                                          \
    }
#define ROOT_PUT(Name, field)                                                                                 \
    HRESULT put_##Name(LONG v) override                                                                       \
    {                                                                                                         \
        FAKE_CALL("root", "IEpochFileRoot::put_" #Name, Num(static_cast<LONGLONG>(v)));                       \
        std::lock_guard<std::mutex> lock(State().lock);                                                       \
        State().file.field = v;                                                                               \
        return S_OK;                                                                                          \
    }
    ROOT_GET(EpochSeconds, epochSeconds)
    ROOT_PUT(EpochSeconds, epochSeconds)
    ROOT_GET(EpochCount, epochCount)
    // As the component does, a negative count is refused.
    HRESULT put_EpochCount(LONG v) override
    {
        FAKE_CALL("root", "IEpochFileRoot::put_EpochCount", Num(static_cast<LONGLONG>(v)));
        if (v < 0)
            return STG_E_INVALIDPARAMETER;
        std::lock_guard<std::mutex> lock(State().lock);
        State().file.epochCount = v;
        return S_OK;
    }
    ROOT_GET(CurrentEpoch, currentEpoch)
    ROOT_PUT(CurrentEpoch, currentEpoch)
    ROOT_GET(ZeroTime, zeroTime)
    ROOT_PUT(ZeroTime, zeroTime)
    ROOT_GET(Valid, valid)
    ROOT_PUT(Valid, valid)
    ROOT_GET(StartTime, startTime)
    ROOT_PUT(StartTime, startTime)
    ROOT_GET(ZeroEpoch, zeroEpoch)
    ROOT_PUT(ZeroEpoch, zeroEpoch)
#undef ROOT_GET
#undef ROOT_PUT
    HRESULT get_StudyName(BSTR *p) override
    {
        *p = nullptr;
        return E_NOTIMPL;
    }
    HRESULT put_StudyName(BSTR) override { return E_NOTIMPL; }
    HRESULT get_StagingSet(BSTR *p) override
    {
        *p = nullptr;
        return E_NOTIMPL;
    }
    HRESULT put_StagingSet(BSTR name) override
    {
        FAKE_CALL("root", "IEpochFileRoot::put_StagingSet", Narrow(name));
        std::lock_guard<std::mutex> lock(State().lock);
        State().file.stagingSet = Narrow(name);
        return S_OK;
    }
    HRESULT get_MarkList(BSTR *p) override
    {
        *p = nullptr;
        return E_NOTIMPL;
    }
    HRESULT put_MarkList(BSTR) override { return E_NOTIMPL; }

    HRESULT Commit() override
    {
        FAKE_CALL("root", "IEpochCommit::Commit", "");
        std::lock_guard<std::mutex> lock(State().lock);
        ++State().file.rootCommits;
        return S_OK;
    }
};

// ---- elements ----

class CElement;

// One stream interface of an element, delegating its identity to it.
template <class I, class T> class CStreamPart : public I
{
public:
    CStreamPart(CElement *pOwner, const char *iface) : m_pOwner(pOwner), m_iface(iface) {}
    HRESULT QueryInterface(REFIID riid, void **ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT Read(T *, LONG, LONG *pRead) override
    {
        *pRead = 0;
        return E_NOTIMPL;
    }
    HRESULT Write(const T *pValues, LONG count, LONG *pWritten) override;
    HRESULT Seek(LONGLONG position, DWORD origin, LONGLONG *pNewPosition) override;

protected:
    CElement *m_pOwner;
    const char *m_iface;
    LONGLONG m_position = 0;
};

class CDetailPart : public CStreamPart<IEpochDetailStream, SHORT>
{
public:
    using CStreamPart::CStreamPart;
    HRESULT get_FillValue(SHORT *pFill) override;
};

class CElement : public IEpochElement, public IEpochChannelInfo, public IEpochRowSize, public IEpochCommit, public CObject
{
public:
    explicit CElement(size_t index)
        : m_index(index), m_values(this, "IEpochValueStream"), m_detail(this, "IEpochDetailStream"),
          m_stages(this, "IEpochStageStream"), m_marks(this, "IEpochMarkStream")
    {
    }

    HRESULT QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        const LONG kind = Model().kind;
        const bool summary = kind > NV_EPOCH_ELEMENT_MARK_LIST;
        auto offered = [&](const char *name) {
            std::lock_guard<std::mutex> lock(State().lock);
            return !summary || !Lacks(State().without, name);
        };
        if (riid == IID_IUnknown || riid == IID_IEpochElement)
            return Hand(static_cast<IEpochElement *>(this), ppv);
        if (riid == IID_IEpochCommit && offered("IEpochCommit"))
            return Hand(static_cast<IEpochCommit *>(this), ppv);
        if (riid == IID_IEpochStageStream && kind == NV_EPOCH_ELEMENT_STAGING_SET)
            return Hand(static_cast<IEpochStageStream *>(&m_stages), ppv);
        if (riid == IID_IEpochMarkStream && kind == NV_EPOCH_ELEMENT_MARK_LIST)
            return Hand(static_cast<IEpochMarkStream *>(&m_marks), ppv);
        if (!summary)
            return E_NOINTERFACE;
        if (riid == IID_IEpochChannelInfo && offered("IEpochChannelInfo"))
            return Hand(static_cast<IEpochChannelInfo *>(this), ppv);
        if (riid == IID_IEpochRowSize && offered("IEpochRowSize"))
            return Hand(static_cast<IEpochRowSize *>(this), ppv);
        if (riid == IID_IEpochValueStream && offered("IEpochValueStream"))
            return Hand(static_cast<IEpochValueStream *>(&m_values), ppv);
        if (riid == IID_IEpochDetailStream && offered("IEpochDetailStream"))
            return Hand(static_cast<IEpochDetailStream *>(&m_detail), ppv);
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return DoAddRef(); }
    ULONG Release() override { return DoRelease(); }

    // The element's record in the file (the lock is not held).
    FakeEpochElement &Model() { return State().file.elements[m_index]; }
    std::string Name()
    {
        std::lock_guard<std::mutex> lock(State().lock);
        return Model().name;
    }
    LONG RowLength()
    {
        std::lock_guard<std::mutex> lock(State().lock);
        if (State().rowLength >= 0 || State().rowLength < -1)
            return State().rowLength;
        return Model().kind == 7 ? State().file.epochSeconds : 1;
    }

    // IEpochElement
    HRESULT get_Kind(LONG *p) override
    {
        *p = Model().kind;
        return S_OK;
    }
    HRESULT get_Name(BSTR *p) override
    {
        *p = nullptr;
        return E_NOTIMPL;
    }
    HRESULT put_Name(BSTR) override { return E_NOTIMPL; }
    HRESULT get_Mode(LONG *p) override
    {
        *p = NV_EPOCH_MODE;
        return S_OK;
    }
    HRESULT get_Length(LONG *p) override
    {
        *p = 0;
        return E_NOTIMPL;
    }
    HRESULT put_Length(LONG) override { return E_NOTIMPL; }
    HRESULT get_Description(BSTR *p) override
    {
        *p = nullptr;
        return E_NOTIMPL;
    }
    HRESULT put_Description(BSTR) override { return E_NOTIMPL; }
    HRESULT get_Created(DATE *p) override
    {
        *p = 0;
        return E_NOTIMPL;
    }
    HRESULT get_Modified(DATE *p) override
    {
        *p = 0;
        return E_NOTIMPL;
    }
    HRESULT get_ReadOnly(LONG *p) override
    {
        *p = 0;
        return S_OK;
    }
    HRESULT put_ReadOnly(LONG) override { return E_NOTIMPL; }
    HRESULT get_Flag(LONG *p) override
    {
        *p = Model().flag;
        return S_OK;
    }
    HRESULT put_Flag(LONG flag) override
    {
        FAKE_CALL(Name(), "IEpochElement::put_Flag", Num(static_cast<LONGLONG>(flag)));
        std::lock_guard<std::mutex> lock(State().lock);
        Model().flag = flag;
        return S_OK;
    }

    // IEpochChannelInfo
    HRESULT get_Parameter(LONG *p) override
    {
        *p = Model().parameter;
        return S_OK;
    }
    HRESULT put_Parameter(LONG v) override
    {
        FAKE_CALL(Name(), "IEpochChannelInfo::put_Parameter", Num(static_cast<LONGLONG>(v)));
        std::lock_guard<std::mutex> lock(State().lock);
        Model().parameter = v;
        return S_OK;
    }
    HRESULT get_Calculation(LONG *p) override
    {
        *p = Model().calculation;
        return S_OK;
    }
    HRESULT put_Calculation(LONG v) override
    {
        FAKE_CALL(Name(), "IEpochChannelInfo::put_Calculation", Num(static_cast<LONGLONG>(v)));
        std::lock_guard<std::mutex> lock(State().lock);
        Model().calculation = v;
        return S_OK;
    }

    // IEpochRowSize
    HRESULT get_RowMode(LONG *p) override
    {
        *p = Model().rowMode;
        return S_OK;
    }
    HRESULT put_RowMode(LONG mode) override
    {
        FAKE_CALL(Name(), "IEpochRowSize::put_RowMode", Num(static_cast<LONGLONG>(mode)));
        std::lock_guard<std::mutex> lock(State().lock);
        Model().rowMode = mode;
        return S_OK;
    }
    HRESULT get_RowLength(LONG *p) override
    {
        FAKE_CALL(Name(), "IEpochRowSize::get_RowLength", "");
        *p = RowLength();
        return S_OK;
    }

    // IEpochCommit
    HRESULT Commit() override
    {
        FAKE_CALL(Name(), "IEpochCommit::Commit", "");
        std::lock_guard<std::mutex> lock(State().lock);
        ++Model().commits;
        return S_OK;
    }

    SHORT Fill()
    {
        std::lock_guard<std::mutex> lock(State().lock);
        return State().fill;
    }

private:
    size_t m_index;
    CStreamPart<IEpochValueStream, double> m_values;
    CDetailPart m_detail;
    CStreamPart<IEpochStageStream, BYTE> m_stages;
    CStreamPart<IEpochMarkStream, BYTE> m_marks;
};

template <class I, class T> HRESULT CStreamPart<I, T>::QueryInterface(REFIID riid, void **ppv)
{
    return m_pOwner->QueryInterface(riid, ppv);
}

template <class I, class T> ULONG CStreamPart<I, T>::AddRef()
{
    return m_pOwner->AddRef();
}

template <class I, class T> ULONG CStreamPart<I, T>::Release()
{
    return m_pOwner->Release();
}

template <class I, class T> HRESULT CStreamPart<I, T>::Seek(LONGLONG position, DWORD origin, LONGLONG *pNewPosition)
{
    FAKE_CALL(m_pOwner->Name(), (std::string(m_iface) + "::Seek").c_str(), Num(position) + " " + Num(LONGLONG(origin)));
    if (origin != NV_EPOCH_SEEK_SET || position < 0)
        return STG_E_INVALIDFUNCTION;
    const std::string object = m_pOwner->Name();
    {
        std::lock_guard<std::mutex> lock(State().lock);
        for (const auto &[setting, landing] : State().seekTo)
            if (Names(setting, object, m_iface))
                position = landing;
    }
    m_position = position;
    if (pNewPosition)
        *pNewPosition = position;
    return S_OK;
}

template <class I, class T> HRESULT CStreamPart<I, T>::Write(const T *pValues, LONG count, LONG *pWritten)
{
    std::string args;
    if constexpr (std::is_same_v<T, double>)
        args = Num(pValues[0]);
    else if constexpr (std::is_same_v<T, BYTE>)
        args = Num(LONGLONG(pValues[0]));
    else
        args = Num(LONGLONG(count)) + " " + Num(LONGLONG(pValues[0]));
    FAKE_CALL(m_pOwner->Name(), (std::string(m_iface) + "::Write").c_str(), args);
    const std::string object = m_pOwner->Name();
    std::lock_guard<std::mutex> lock(State().lock);
    for (const std::string &setting : State().shortWrite)
        if (Names(setting, object, m_iface) && count > 0)
            --count;
    FakeEpochElement &e = m_pOwner->Model();
    const size_t at = static_cast<size_t>(m_position);
    if constexpr (std::is_same_v<T, double>) {
        if (e.values.size() < at + count)
            e.values.resize(at + count, 0.0);
        std::copy(pValues, pValues + count, e.values.begin() + static_cast<ptrdiff_t>(at));
        m_position += count;
    } else if constexpr (std::is_same_v<T, BYTE>) {
        if (e.bytes.size() < at + count)
            e.bytes.resize(at + count, 0xEE);
        std::copy(pValues, pValues + count, e.bytes.begin() + static_cast<ptrdiff_t>(at));
        m_position += count;
    } else {
        if (e.rows.size() < at + 1)
            e.rows.resize(at + 1);
        e.rows[at].assign(pValues, pValues + count);
        m_position += 1;
    }
    *pWritten = count;
    return S_OK;
}

HRESULT CDetailPart::get_FillValue(SHORT *pFill)
{
    FAKE_CALL(m_pOwner->Name(), "IEpochDetailStream::get_FillValue", "");
    *pFill = m_pOwner->Fill();
    return S_OK;
}

// ---- the store ----

class CStore : public IEpochStore, public CObject
{
public:
    HRESULT QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IEpochStore)
            return Hand(static_cast<IEpochStore *>(this), ppv);
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return DoAddRef(); }
    ULONG Release() override { return DoRelease(); }

    HRESULT Create(BSTR fileName, LONG mode) override
    {
        FAKE_CALL("store", "IEpochStore::Create", Narrow(fileName) + " " + Num(LONGLONG(mode)));
        std::lock_guard<std::mutex> lock(State().lock);
        State().file.path = Narrow(fileName);
        return S_OK;
    }
    HRESULT Open(BSTR fileName, LONG mode) override
    {
        FAKE_CALL("store", "IEpochStore::Open", Narrow(fileName) + " " + Num(LONGLONG(mode)));
        std::lock_guard<std::mutex> lock(State().lock);
        if (SUCCEEDED(State().openResult))
            State().file.path = Narrow(fileName);
        return State().openResult;
    }
    HRESULT Save() override
    {
        FAKE_CALL("store", "IEpochStore::Save", "");
        std::lock_guard<std::mutex> lock(State().lock);
        ++State().file.saves;
        return S_OK;
    }
    HRESULT Close() override { return S_OK; }
    HRESULT get_Root(IUnknown **ppRoot) override
    {
        *ppRoot = nullptr;
        FAKE_CALL("store", "IEpochStore::get_Root", "");
        *ppRoot = static_cast<IEpochFileRoot *>(new CRoot);
        return S_OK;
    }
    HRESULT CreateElement(LONG kind, BSTR name, LONG mode, IEpochElement **ppElement) override
    {
        *ppElement = nullptr;
        FAKE_CALL("store", "IEpochStore::CreateElement",
                  Num(LONGLONG(kind)) + " " + Narrow(name) + " " + Num(LONGLONG(mode)));
        std::lock_guard<std::mutex> lock(State().lock);
        std::vector<FakeEpochElement> &elements = State().file.elements;
        size_t index = Index(kind, Narrow(name));
        if (index == elements.size()) {
            elements.emplace_back();
            elements.back().kind = kind;
            elements.back().name = Narrow(name);
        } else {
            FakeEpochElement emptied;
            emptied.kind = kind;
            emptied.name = elements[index].name;
            elements[index] = emptied;
        }
        *ppElement = new CElement(index);
        return S_OK;
    }
    HRESULT OpenElement(LONG kind, BSTR name, LONG mode, IEpochElement **ppElement) override
    {
        *ppElement = nullptr;
        FAKE_CALL("store", "IEpochStore::OpenElement",
                  Num(LONGLONG(kind)) + " " + Narrow(name) + " " + Num(LONGLONG(mode)));
        std::lock_guard<std::mutex> lock(State().lock);
        const size_t index = Index(kind, Narrow(name));
        if (index == State().file.elements.size())
            return STG_E_FILENOTFOUND;
        *ppElement = new CElement(index);
        return S_OK;
    }

private:
    static size_t Index(LONG kind, const std::string &name)
    {
        const std::vector<FakeEpochElement> &elements = State().file.elements;
        size_t i = 0;
        while (i < elements.size() && !(elements[i].kind == kind && elements[i].name == name))
            ++i;
        return i;
    }
};

// ---- the probe and the class objects ----

class CProbe : public IFakeEpochProbe
{
public:
    HRESULT QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IFakeEpochProbe) {
            *ppv = static_cast<IFakeEpochProbe *>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT Reset(const char *pszSettings) override
    {
        CState &s = State();
        std::lock_guard<std::mutex> lock(s.lock);
        s.calls.clear();
        s.rules.clear();
        s.openResult = STG_E_FILENOTFOUND;
        s.rowLength = -1;
        s.fill = -2;
        s.without.clear();
        s.rootWithout.clear();
        s.seekTo.clear();
        s.shortWrite.clear();
        s.file = FakeEpochFile();
        Configure(s, pszSettings ? pszSettings : "");
        return S_OK;
    }
    HRESULT ForgetCalls() override
    {
        std::lock_guard<std::mutex> lock(State().lock);
        State().calls.clear();
        return S_OK;
    }
    std::vector<std::string> Calls() override
    {
        std::lock_guard<std::mutex> lock(State().lock);
        return State().calls;
    }
    FakeEpochFile File() override
    {
        std::lock_guard<std::mutex> lock(State().lock);
        return State().file;
    }
    HRESULT AddElement(const FakeEpochElement &element) override
    {
        std::lock_guard<std::mutex> lock(State().lock);
        State().file.elements.push_back(element);
        return S_OK;
    }
};

CProbe g_probe;

class CFactory : public IClassFactory
{
public:
    HRESULT QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory *>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown *pOuter, REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (pOuter)
            return CLASS_E_NOAGGREGATION;
        FAKE_CALL("store", "IClassFactory::CreateInstance", "");
        CStore *pStore = new CStore;
        const HRESULT hr = pStore->QueryInterface(riid, ppv);
        pStore->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

CFactory g_factory;

} // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (rclsid == CLSID_FakeEpochProbe)
        return g_probe.QueryInterface(riid, ppv);
    if (rclsid != CLSID_EpochStore)
        return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

// Objects may outlive any count we could keep cheaply: never unload.
extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow()
{
    return S_FALSE;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer()
{
    return S_OK;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer()
{
    return S_OK;
}
