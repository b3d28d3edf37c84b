// The epoch store's COM objects: the store, the file root and the elements
// with their streams. Every method takes its document's lock; stream Seek,
// Read and Write touch memory only. No method lets an exception out:
// allocation failures become E_OUTOFMEMORY.
#include "EpochStore.h"

#include "EpochDocument.h"

#include <oleauto.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

namespace nvep {

std::atomic<long> g_moduleRefs{0};

namespace {

HRESULT ToBstr(const std::u16string &text, BSTR *pOut)
{
    if (pOut == nullptr)
        return E_POINTER;
    *pOut = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *pOut ? S_OK : E_OUTOFMEMORY;
}

bool NameOf(BSTR text, std::u16string &out)
{
    UINT length = text ? SysStringLen(text) : 0;
    if (!IsValidName(text, length))
        return false;
    out.assign(text ? text : u"", length);
    return true;
}

// Base of every object: reference count and module count.
class CObjectBase
{
protected:
    CObjectBase() { ++g_moduleRefs; }
    virtual ~CObjectBase() { --g_moduleRefs; }
    ULONG AddRefImpl() { return ++m_refs; }
    ULONG ReleaseImpl()
    {
        ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    // The tail of QueryInterface: p is the interface asked for, or null.
    static HRESULT Answer(void **ppv, IUnknown *p)
    {
        *ppv = p;
        if (p == nullptr)
            return E_NOINTERFACE;
        p->AddRef();
        return S_OK;
    }

private:
    std::atomic<ULONG> m_refs{1};
};

template <typename T> HRESULT Out(T *p, T value)
{
    if (p == nullptr)
        return E_POINTER;
    *p = value;
    return S_OK;
}

/* Base of the objects a store hands out: every call runs under the
 * document's lock, after the checks that the document is open and, for
 * changes, that the object may change it. */
class CDocumentObject : protected CObjectBase
{
protected:
    CDocumentObject(std::shared_ptr<CEpochDocument> doc, bool writable) : m_doc(std::move(doc)), m_writable(writable) {}

    template <typename Fn> HRESULT Reading(Fn fn)
    {
        auto lock = m_doc->Lock();
        if (!m_doc->IsOpen())
            return STG_E_REVERTED;
        return Run(fn);
    }
    // evenReadOnly: the call is allowed on an element marked read-only.
    template <typename Fn> HRESULT Changing(Fn fn, bool evenReadOnly = false)
    {
        auto lock = m_doc->Lock();
        if (!m_doc->IsOpen())
            return STG_E_REVERTED;
        if (!m_writable || (!evenReadOnly && MarkedReadOnly()))
            return STG_E_ACCESSDENIED;
        return Run(fn);
    }
    template <typename T, typename S> HRESULT GetField(T *p, const S &state, T S::*field)
    {
        if (p == nullptr)
            return E_POINTER;
        return Reading([&] { return *p = state.*field, S_OK; });
    }
    template <typename S> HRESULT GetText(BSTR *p, const S &state, std::u16string S::*field)
    {
        if (p == nullptr)
            return E_POINTER;
        *p = nullptr;
        return Reading([&] { return ToBstr(state.*field, p); });
    }
    // Runs with the lock held; the state behind the object may change.
    virtual bool MarkedReadOnly() const { return false; }

    std::shared_ptr<CEpochDocument> m_doc;
    const bool m_writable;

private:
    template <typename Fn> static HRESULT Run(Fn &fn)
    {
        try {
            return fn();
        } catch (const std::bad_alloc &) {
            return E_OUTOFMEMORY;
        }
    }
};

// ---- the root ----

/* The file root that get_Root hands out: the working root state of its
 * document. Any thread. */
class CRootObject final : public IEpochFileRoot, public IEpochCommit, private CDocumentObject
{
public:
    CRootObject(std::shared_ptr<CEpochDocument> doc, bool writable) : CDocumentObject(std::move(doc), writable) {}

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        IUnknown *p = nullptr;
        if (riid == IID_IUnknown || riid == IID_IEpochFileRoot)
            p = static_cast<IEpochFileRoot *>(this);
        else if (riid == IID_IEpochCommit)
            p = static_cast<IEpochCommit *>(this);
        return Answer(ppv, p);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return AddRefImpl(); }
    STDMETHODIMP_(ULONG) Release() override { return ReleaseImpl(); }

    STDMETHODIMP get_EpochSeconds(LONG *p) override { return Get(p, &CRootState::epochSeconds); }
    STDMETHODIMP put_EpochSeconds(LONG v) override
    {
        return v < 1 || v > NV_EPOCH_MAX_SECONDS ? STG_E_INVALIDPARAMETER : Put(v, &CRootState::epochSeconds);
    }
    STDMETHODIMP get_EpochCount(LONG *p) override { return Get(p, &CRootState::epochCount); }
    STDMETHODIMP put_EpochCount(LONG v) override
    {
        return v < 0 ? STG_E_INVALIDPARAMETER : Put(v, &CRootState::epochCount);
    }
    STDMETHODIMP get_CurrentEpoch(LONG *p) override { return Get(p, &CRootState::currentEpoch); }
    STDMETHODIMP put_CurrentEpoch(LONG v) override { return Put(v, &CRootState::currentEpoch); }
    STDMETHODIMP get_ZeroTime(LONG *p) override { return Get(p, &CRootState::zeroTime); }
    STDMETHODIMP put_ZeroTime(LONG v) override { return Put(v, &CRootState::zeroTime); }
    STDMETHODIMP get_StudyName(BSTR *p) override { return GetText(p, m_doc->Root(), &CRootState::studyName); }
    STDMETHODIMP put_StudyName(BSTR v) override { return PutText(v, &CRootState::studyName); }
    STDMETHODIMP get_Valid(LONG *p) override { return Get(p, &CRootState::valid); }
    STDMETHODIMP put_Valid(LONG v) override { return Put(v != 0 ? 1 : 0, &CRootState::valid); }
    STDMETHODIMP get_StagingSet(BSTR *p) override { return GetText(p, m_doc->Root(), &CRootState::stagingSet); }
    STDMETHODIMP put_StagingSet(BSTR v) override { return PutText(v, &CRootState::stagingSet); }
    STDMETHODIMP get_MarkList(BSTR *p) override { return GetText(p, m_doc->Root(), &CRootState::markList); }
    STDMETHODIMP put_MarkList(BSTR v) override { return PutText(v, &CRootState::markList); }
    STDMETHODIMP get_StartTime(LONG *p) override { return Get(p, &CRootState::startTime); }
    STDMETHODIMP put_StartTime(LONG v) override { return Put(v, &CRootState::startTime); }
    STDMETHODIMP get_ZeroEpoch(LONG *p) override { return Get(p, &CRootState::zeroEpoch); }
    STDMETHODIMP put_ZeroEpoch(LONG v) override { return Put(v, &CRootState::zeroEpoch); }

    STDMETHODIMP Commit() override
    {
        return Changing([&] {
            m_doc->CommitRoot();
            return S_OK;
        });
    }

private:
    HRESULT Get(LONG *p, LONG CRootState::*field) { return GetField(p, m_doc->Root(), field); }
    HRESULT Put(LONG v, LONG CRootState::*field)
    {
        return Changing([&] {
            m_doc->Root().*field = v;
            m_doc->RootChanged();
            return S_OK;
        });
    }
    HRESULT PutText(BSTR v, std::u16string CRootState::*field)
    {
        return Changing([&] {
            std::u16string text;
            if (!NameOf(v, text))
                return STG_E_INVALIDNAME;
            m_doc->Root().*field = std::move(text);
            m_doc->RootChanged();
            return S_OK;
        });
    }
};

// ---- elements ----

enum EStream { kValueStream, kDetailStream, kStageStream, kMarkStream };

/* One stream interface of an element, forwarding to the element with its
 * stream's index, so that each stream keeps a position of its own although
 * the interfaces share method signatures. */
template <class Iface, typename T, int Stream> class CStreamPart : public Iface
{
public:
    STDMETHODIMP Read(T *p, LONG count, LONG *pRead) override { return StreamRead(Stream, p, count, pRead); }
    STDMETHODIMP Write(const T *p, LONG count, LONG *pWritten) override
    {
        return StreamWrite(Stream, p, count, pWritten);
    }
    STDMETHODIMP Seek(LONGLONG position, DWORD origin, LONGLONG *pNew) override
    {
        return StreamSeek(Stream, position, origin, pNew);
    }

protected:
    virtual HRESULT StreamRead(int stream, T *p, LONG count, LONG *pRead) = 0;
    virtual HRESULT StreamWrite(int stream, const T *p, LONG count, LONG *pWritten) = 0;
    virtual HRESULT StreamSeek(int stream, LONGLONG position, DWORD origin, LONGLONG *pNew) = 0;
};

using CValuePart = CStreamPart<IEpochValueStream, double, kValueStream>;
using CDetailPart = CStreamPart<IEpochDetailStream, SHORT, kDetailStream>;
using CStagePart = CStreamPart<IEpochStageStream, BYTE, kStageStream>;
using CMarkPart = CStreamPart<IEpochMarkStream, BYTE, kMarkStream>;

/* One element as CreateElement or OpenElement hands it out: the element's
 * working state, shared with every other object of the same element, and
 * a position per stream of its own. The interfaces it answers follow the
 * element's kind. Any thread. */
class CElementObject final : public IEpochElement,
                             public IEpochCommit,
                             public IEpochChannelInfo,
                             public IEpochRowSize,
                             public CValuePart,
                             public CDetailPart,
                             public CStagePart,
                             public CMarkPart,
                             private CDocumentObject
{
public:
    CElementObject(std::shared_ptr<CEpochDocument> doc, ElementRef record, LONG mode)
        : CDocumentObject(doc, mode == NV_EPOCH_MODE && doc->IsWritable()), m_record(std::move(record)), m_mode(mode),
          m_class(ClassOfKind(m_record->working.kind))
    {
    }

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        bool channel = m_class == EElementClass::Channel;
        IUnknown *p = nullptr;
        if (riid == IID_IUnknown || riid == IID_IEpochElement)
            p = static_cast<IEpochElement *>(this);
        else if (riid == IID_IEpochCommit)
            p = static_cast<IEpochCommit *>(this);
        else if (channel && riid == IID_IEpochChannelInfo)
            p = static_cast<IEpochChannelInfo *>(this);
        else if (channel && riid == IID_IEpochRowSize)
            p = static_cast<IEpochRowSize *>(this);
        else if (channel && riid == IID_IEpochValueStream)
            p = static_cast<IEpochValueStream *>(this);
        else if (channel && riid == IID_IEpochDetailStream)
            p = static_cast<IEpochDetailStream *>(this);
        else if (m_class == EElementClass::Stage && riid == IID_IEpochStageStream)
            p = static_cast<IEpochStageStream *>(this);
        else if (m_class == EElementClass::Mark && riid == IID_IEpochMarkStream)
            p = static_cast<IEpochMarkStream *>(this);
        return Answer(ppv, p);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return AddRefImpl(); }
    STDMETHODIMP_(ULONG) Release() override { return ReleaseImpl(); }

    // IEpochElement
    STDMETHODIMP get_Kind(LONG *p) override { return Get(p, &CElementState::kind); }
    STDMETHODIMP get_Name(BSTR *p) override { return GetText(p, m_record->working, &CElementState::name); }
    STDMETHODIMP put_Name(BSTR v) override
    {
        return Changing([&] {
            std::u16string name;
            if (!NameOf(v, name))
                return STG_E_INVALIDNAME;
            CElementState &e = m_record->working;
            if (name == e.name)
                return S_OK;
            if (m_doc->NameTaken(e.kind, name, m_record.get()))
                return STG_E_FILEALREADYEXISTS;
            e.name = std::move(name);
            m_record->changed = true;
            return S_OK;
        });
    }
    STDMETHODIMP get_Mode(LONG *p) override { return Out(p, m_mode); }
    STDMETHODIMP get_Length(LONG *p) override { return Get(p, &CElementState::length); }
    STDMETHODIMP put_Length(LONG epochs) override
    {
        return Changing([&] {
            if (epochs < 0 || epochs > NV_EPOCH_MAX_EPOCHS)
                return STG_E_INVALIDPARAMETER;
            m_record->working.Resize(epochs);
            m_record->changed = true;
            return S_OK;
        });
    }
    STDMETHODIMP get_Description(BSTR *p) override
    {
        return GetText(p, m_record->working, &CElementState::description);
    }
    STDMETHODIMP put_Description(BSTR v) override
    {
        return Changing([&] {
            std::u16string text;
            if (!NameOf(v, text))
                return STG_E_INVALIDNAME;
            m_record->working.description = std::move(text);
            m_record->changed = true;
            return S_OK;
        });
    }
    STDMETHODIMP get_Created(DATE *p) override { return GetField(p, m_record->working, &CElementState::created); }
    STDMETHODIMP get_Modified(DATE *p) override { return GetField(p, m_record->working, &CElementState::modified); }
    STDMETHODIMP get_ReadOnly(LONG *p) override { return Get(p, &CElementState::readOnly); }
    STDMETHODIMP put_ReadOnly(LONG v) override { return Put(v != 0 ? -1 : 0, &CElementState::readOnly, true); }
    STDMETHODIMP get_Flag(LONG *p) override { return Get(p, &CElementState::flag); }
    STDMETHODIMP put_Flag(LONG v) override { return Put(v != 0 ? -1 : 0, &CElementState::flag); }

    // IEpochCommit
    STDMETHODIMP Commit() override
    {
        return Changing(
            [&] {
                m_doc->CommitElement(*m_record);
                return S_OK;
            },
            true);
    }

    // IEpochChannelInfo
    STDMETHODIMP get_Parameter(LONG *p) override { return Get(p, &CElementState::parameter); }
    STDMETHODIMP put_Parameter(LONG v) override { return Put(v, &CElementState::parameter); }
    STDMETHODIMP get_Calculation(LONG *p) override { return Get(p, &CElementState::calculation); }
    STDMETHODIMP put_Calculation(LONG v) override { return Put(v, &CElementState::calculation); }

    // IEpochRowSize: mode 1, rows as the element's kind gives them, is the only one.
    STDMETHODIMP get_RowMode(LONG *p) override
    {
        if (p == nullptr)
            return E_POINTER;
        return Reading([&] { return *p = 1, S_OK; });
    }
    STDMETHODIMP put_RowMode(LONG mode) override
    {
        return Changing([&] { return mode == 1 ? S_OK : STG_E_INVALIDPARAMETER; }, true);
    }
    STDMETHODIMP get_RowLength(LONG *p) override { return Get(p, &CElementState::rowLength); }

    // IEpochDetailStream
    STDMETHODIMP get_FillValue(SHORT *p) override { return Out(p, NV_EPOCH_FILL_SHORT); }

protected:
    HRESULT StreamSeek(int stream, LONGLONG position, DWORD origin, LONGLONG *pNew) override
    {
        return Reading([&] {
            LONGLONG base;
            switch (origin) {
            case NV_EPOCH_SEEK_SET:
                base = 0;
                break;
            case NV_EPOCH_SEEK_CUR:
                base = m_position[stream];
                break;
            case NV_EPOCH_SEEK_END:
                base = m_record->working.length;
                break;
            default:
                return STG_E_INVALIDFUNCTION;
            }
            if (position < -NV_EPOCH_MAX_EPOCHS || position > NV_EPOCH_MAX_EPOCHS || base + position < 0 ||
                base + position > NV_EPOCH_MAX_EPOCHS)
                return STG_E_INVALIDFUNCTION;
            m_position[stream] = base + position;
            if (pNew != nullptr)
                *pNew = m_position[stream];
            return S_OK;
        });
    }

    HRESULT StreamRead(int stream, double *p, LONG count, LONG *pRead) override
    {
        return ReadValues(stream, p, count, pRead);
    }
    HRESULT StreamRead(int stream, SHORT *p, LONG count, LONG *pRead) override
    {
        return ReadValues(stream, p, count, pRead);
    }
    HRESULT StreamRead(int stream, BYTE *p, LONG count, LONG *pRead) override
    {
        return ReadValues(stream, p, count, pRead);
    }
    HRESULT StreamWrite(int stream, const double *p, LONG count, LONG *pWritten) override
    {
        return WriteValues(stream, p, count, pWritten);
    }
    HRESULT StreamWrite(int stream, const SHORT *p, LONG count, LONG *pWritten) override
    {
        return WriteValues(stream, p, count, pWritten);
    }
    HRESULT StreamWrite(int stream, const BYTE *p, LONG count, LONG *pWritten) override
    {
        return WriteValues(stream, p, count, pWritten);
    }

private:
    bool MarkedReadOnly() const override { return m_record->working.readOnly != 0; }

    // The staging set's and the mark list's bytes are one vector, as an
    // element has only one of the two streams. Rows of the detail stream
    // are rowLength values, of the others 1.
    template <typename T> auto &Array(LONG &rowLength)
    {
        CElementState &e = m_record->working;
        rowLength = 1;
        if constexpr (std::is_same_v<T, double>)
            return e.values;
        else if constexpr (std::is_same_v<T, SHORT>)
            return rowLength = e.rowLength, e.detail;
        else
            return e.bytes;
    }

    // count is in values; a row of values makes one epoch.
    template <typename T> HRESULT ReadValues(int stream, T *p, LONG count, LONG *pRead)
    {
        if (pRead != nullptr)
            *pRead = 0;
        return Reading([&] {
            LONG rowLength;
            const T *data = std::as_const(Array<T>(rowLength)).data();
            if (count < 0 || count % rowLength != 0)
                return STG_E_INVALIDPARAMETER;
            if (count == 0)
                return S_OK;
            if (p == nullptr)
                return STG_E_INVALIDPOINTER;
            LONGLONG at = m_position[stream];
            LONGLONG available = std::max<LONGLONG>(0, m_record->working.length - at);
            LONGLONG rows = std::min<LONGLONG>(count / rowLength, available);
            if (rows > 0)
                std::memcpy(p, data + at * rowLength, static_cast<size_t>(rows * rowLength) * sizeof(T));
            m_position[stream] = at + rows;
            if (pRead != nullptr)
                *pRead = static_cast<LONG>(rows * rowLength);
            return rows * rowLength == count ? S_OK : S_FALSE;
        });
    }

    template <typename T> HRESULT WriteValues(int stream, const T *p, LONG count, LONG *pWritten)
    {
        if (pWritten != nullptr)
            *pWritten = 0;
        return Changing([&] {
            LONG rowLength;
            Array<T>(rowLength);
            if (count < 0 || count % rowLength != 0)
                return STG_E_INVALIDPARAMETER;
            if (count == 0)
                return S_OK;
            if (p == nullptr)
                return STG_E_INVALIDPOINTER;
            LONGLONG at = m_position[stream];
            LONGLONG rows = count / rowLength;
            if (at + rows > NV_EPOCH_MAX_EPOCHS)
                return STG_E_MEDIUMFULL;
            CElementState &e = m_record->working;
            if (at + rows > e.length)
                e.Resize(static_cast<LONG>(at + rows), m_doc->Root().epochCount);
            std::memcpy(Array<T>(rowLength).MutableData() + at * rowLength, p, static_cast<size_t>(count) * sizeof(T));
            m_position[stream] = at + rows;
            m_record->changed = true;
            if (pWritten != nullptr)
                *pWritten = count;
            return S_OK;
        });
    }

    HRESULT Get(LONG *p, LONG CElementState::*field) { return GetField(p, m_record->working, field); }
    HRESULT Put(LONG v, LONG CElementState::*field, bool evenReadOnly = false)
    {
        return Changing(
            [&] {
                m_record->working.*field = v;
                m_record->changed = true;
                return S_OK;
            },
            evenReadOnly);
    }

    ElementRef m_record;
    const LONG m_mode;
    const EElementClass m_class;
    LONGLONG m_position[4] = {0, 0, 0, 0};
};

// ---- the store ----

/* The store: owns the document of the file it has open, and closes it at
 * Close or at its last Release. Any thread. */
class CEpochStore final : public IEpochStore, public IEpochElementList, public IEpochStoreFile2, private CObjectBase
{
public:
    ~CEpochStore() override
    {
        if (m_doc) {
            auto lock = m_doc->Lock();
            m_doc->Close();
        }
        DropSealed();
    }

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        IUnknown *p = nullptr;
        if (riid == IID_IUnknown || riid == IID_IEpochStore)
            p = static_cast<IEpochStore *>(this);
        else if (riid == IID_IEpochElementList)
            p = static_cast<IEpochElementList *>(this);
        else if (riid == IID_IEpochStoreFile || riid == IID_IEpochStoreFile2)
            p = static_cast<IEpochStoreFile2 *>(this);
        return Answer(ppv, p);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return AddRefImpl(); }
    STDMETHODIMP_(ULONG) Release() override { return ReleaseImpl(); }

    STDMETHODIMP Create(BSTR fileName, LONG mode) override { return OpenOrCreate(fileName, mode, true); }
    STDMETHODIMP Open(BSTR fileName, LONG mode) override { return OpenOrCreate(fileName, mode, false); }

    STDMETHODIMP Save() override
    {
        return Locked([](CEpochDocument &doc) { return doc.Save(); });
    }

    STDMETHODIMP Close() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (DropSealed())
            return S_OK;
        if (!m_doc)
            return m_failure;
        {
            auto lock = m_doc->Lock();
            m_doc->Close();
        }
        m_doc.reset();
        m_failure = E_UNEXPECTED;
        return S_OK;
    }

    STDMETHODIMP get_Root(IUnknown **ppRoot) override
    {
        if (ppRoot == nullptr)
            return E_POINTER;
        *ppRoot = nullptr;
        std::shared_ptr<CEpochDocument> doc;
        HRESULT hr = Current(doc);
        if (FAILED(hr))
            return hr;
        auto *root = new (std::nothrow) CRootObject(doc, doc->IsWritable());
        if (root == nullptr)
            return E_OUTOFMEMORY;
        *ppRoot = static_cast<IEpochFileRoot *>(root);
        return S_OK;
    }

    STDMETHODIMP CreateElement(LONG kind, BSTR name, LONG mode, IEpochElement **ppElement) override
    {
        return MakeElement(kind, name, mode, ppElement, true);
    }
    STDMETHODIMP OpenElement(LONG kind, BSTR name, LONG mode, IEpochElement **ppElement) override
    {
        return MakeElement(kind, name, mode, ppElement, false);
    }

    // IEpochElementList
    STDMETHODIMP get_Count(LONG *pCount) override
    {
        if (pCount == nullptr)
            return E_POINTER;
        return Locked([&](CEpochDocument &doc) {
            *pCount = static_cast<LONG>(doc.Elements().size());
            return S_OK;
        });
    }
    STDMETHODIMP GetElement(LONG index, LONG *pKind, BSTR *pName) override
    {
        if (pName != nullptr)
            *pName = nullptr;
        return Locked([&](CEpochDocument &doc) {
            if (index < 0 || static_cast<size_t>(index) >= doc.Elements().size())
                return E_INVALIDARG;
            const CElementState &e = doc.Elements()[static_cast<size_t>(index)]->working;
            if (pName != nullptr) {
                const HRESULT hr = ToBstr(e.name, pName);
                if (FAILED(hr))
                    return hr;
            }
            if (pKind != nullptr)
                *pKind = e.kind;
            return S_OK;
        });
    }

    // IEpochStoreFile
    STDMETHODIMP CreateHidden(BSTR fileName) override { return OpenOrCreate(fileName, NV_EPOCH_MODE, true, true); }
    STDMETHODIMP Seal() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return SealLocked();
    }
    STDMETHODIMP put_StopOnSignals(LONG stop) override
    {
        SetStopOnSignals(stop != 0);
        return S_OK;
    }
    STDMETHODIMP Publish() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_isSealed) {
            const HRESULT hr = SealLocked();
            if (FAILED(hr))
                return hr;
        }
        m_isSealed = false;
        return CEpochDocument::PublishSealed(m_sealed, m_sealedAs);
    }
    STDMETHODIMP get_StudyPath(BSTR *pPath) override
    {
        if (pPath == nullptr)
            return E_POINTER;
        *pPath = nullptr;
        return Locked([&](CEpochDocument &doc) {
            return doc.IsOpen() ? ToBstr(doc.Root().studyPath, pPath) : STG_E_REVERTED;
        });
    }
    STDMETHODIMP put_StudyPath(BSTR path) override
    {
        return Locked([&](CEpochDocument &doc) {
            if (!doc.IsOpen())
                return STG_E_REVERTED;
            if (!doc.IsWritable())
                return STG_E_ACCESSDENIED;
            try {
                std::u16string text;
                if (path != nullptr && SysStringLen(path) != 0 && !NameOf(path, text))
                    return STG_E_INVALIDNAME;
                doc.SetStudyPath(text);
            } catch (const std::bad_alloc &) {
                return E_OUTOFMEMORY;
            }
            return S_OK;
        });
    }
    STDMETHODIMP put_WriterWait(LONG milliseconds) override
    {
        if (milliseconds < 0 || milliseconds > 600000)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> guard(m_lock);
        m_writerWait = milliseconds;
        return S_OK;
    }
    STDMETHODIMP get_SaveCount(LONG *pCount) override
    {
        if (pCount == nullptr)
            return E_POINTER;
        return Locked([&](CEpochDocument &doc) {
            *pCount = doc.SaveCount();
            return S_OK;
        });
    }

private:
    HRESULT Current(std::shared_ptr<CEpochDocument> &doc)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_doc)
            return m_failure;
        doc = m_doc;
        return S_OK;
    }
    // fn(document) under the document's lock; the store's failure when it
    // holds none.
    template <typename Fn> HRESULT Locked(Fn fn)
    {
        std::shared_ptr<CEpochDocument> doc;
        HRESULT hr = Current(doc);
        if (FAILED(hr))
            return hr;
        auto lock = doc->Lock();
        return fn(*doc);
    }

    HRESULT OpenOrCreate(BSTR fileName, LONG mode, bool create, bool hidden = false)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_doc)
            return STG_E_INUSE;
        DropSealed();
        HRESULT hr;
        try {
            std::string path;
            UINT length = fileName ? SysStringLen(fileName) : 0;
            if (length == 0 || !IsValidName(fileName, length) || !Utf16ToUtf8(fileName, length, path))
                hr = STG_E_INVALIDNAME;
            else if (create && hidden)
                hr = CEpochDocument::CreateHidden(path, m_doc);
            else if (create)
                hr = mode == NV_EPOCH_MODE ? CEpochDocument::Create(path, m_doc) : STG_E_INVALIDFLAG;
            else
                hr = CEpochDocument::Open(path, mode, m_doc, m_writerWait);
        } catch (const std::bad_alloc &) {
            hr = E_OUTOFMEMORY;
        }
        if (FAILED(hr))
            m_doc.reset();
        m_failure = FAILED(hr) ? hr : E_UNEXPECTED;
        return hr;
    }

    HRESULT MakeElement(LONG kind, BSTR name, LONG mode, IEpochElement **ppElement, bool create)
    {
        if (ppElement == nullptr)
            return E_POINTER;
        *ppElement = nullptr;
        std::shared_ptr<CEpochDocument> doc;
        HRESULT hr = Current(doc);
        if (FAILED(hr))
            return hr;
        if (mode != NV_EPOCH_MODE && (create || mode != NV_EPOCH_MODE_READ))
            return STG_E_INVALIDFLAG;
        auto lock = doc->Lock();
        if (!doc->IsOpen())
            return STG_E_REVERTED;
        if (mode == NV_EPOCH_MODE && !doc->IsWritable())
            return STG_E_ACCESSDENIED;
        try {
            std::u16string text;
            if (!NameOf(name, text))
                return STG_E_INVALIDNAME;
            ElementRef record = doc->FindElement(kind, text);
            if (!create && !record)
                return STG_E_FILENOTFOUND;
            if (create && record) {
                if (record->working.readOnly != 0)
                    return STG_E_ACCESSDENIED;
                doc->ResetElement(record->working, kind, text);
                record->changed = true;
            } else if (create) {
                // A name another element gave up but has not yet saved is still taken.
                if (doc->NameTaken(kind, text, nullptr))
                    return STG_E_INUSE;
                record = doc->AddElement(kind, text);
            }
            auto *element = new CElementObject(doc, std::move(record), mode);
            *ppElement = static_cast<IEpochElement *>(element);
        } catch (const std::bad_alloc &) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    std::mutex m_lock; // guards m_doc and m_failure
    std::shared_ptr<CEpochDocument> m_doc;
    HRESULT m_failure = E_UNEXPECTED; // what every call answers while no file is open
    // Sealed and not yet published: the hidden file ("" for a file opened
    // otherwise) and the name it gets.
    bool m_isSealed = false;
    std::string m_sealed, m_sealedAs;

    // With m_lock held: saves and closes the document, a hidden file kept
    // for Publish; a failed save leaves the store open.
    HRESULT SealLocked()
    {
        if (!m_doc)
            return m_failure;
        std::string hidden, publishAs;
        {
            auto lock = m_doc->Lock();
            const HRESULT hr = m_doc->Seal(hidden, publishAs);
            if (FAILED(hr))
                return hr;
        }
        m_doc.reset();
        m_failure = E_UNEXPECTED;
        m_isSealed = true;
        m_sealed = std::move(hidden);
        m_sealedAs = std::move(publishAs);
        return S_OK;
    }
    // With m_lock held (or from the destructor): a sealed file that will
    // not be published goes; true when there was one.
    bool DropSealed()
    {
        if (!m_isSealed)
            return false;
        if (!m_sealed.empty())
            CEpochDocument::RemoveSealed(m_sealed);
        m_isSealed = false;
        return true;
    }
    LONG m_writerWait = NV_EPOCH_WRITER_WAIT_MS; // how long a read-write Open waits for readers
};

} // namespace

HRESULT CreateEpochStore(REFIID riid, void **ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    auto *store = new (std::nothrow) CEpochStore();
    if (store == nullptr)
        return E_OUTOFMEMORY;
    HRESULT hr = store->QueryInterface(riid, ppv);
    store->Release();
    return hr;
}

} // namespace nvep
