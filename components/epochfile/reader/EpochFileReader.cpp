// The epoch file reader: every element of a store, read through the
// interfaces a tool has, into a CEpochFileTable.
#include "EpochFileReader.h"

#include <objbase.h>
#include <oleauto.h>
#include <winbase.h>

#include <new>

#include <sys/stat.h>

namespace {

// Owns one interface reference.
template <typename T> class CRef
{
public:
    CRef() = default;
    ~CRef()
    {
        if (m_p)
            m_p->Release();
    }
    CRef(const CRef &) = delete;
    CRef &operator=(const CRef &) = delete;
    T **Out() { return &m_p; }
    void **OutVoid() { return reinterpret_cast<void **>(&m_p); }
    T *operator->() const { return m_p; }
    T *Get() const { return m_p; }

private:
    T *m_p = nullptr;
};

// Owns one BSTR.
class CText
{
public:
    ~CText() { SysFreeString(m_text); }
    BSTR *Out() { return &m_text; }
    std::string Utf8() const
    {
        int length = static_cast<int>(SysStringLen(m_text));
        if (length == 0)
            return std::string();
        int bytes = WideCharToMultiByte(CP_UTF8, 0, m_text, length, nullptr, 0, nullptr, nullptr);
        std::string out(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
        if (bytes > 0)
            WideCharToMultiByte(CP_UTF8, 0, m_text, length, out.data(), bytes, nullptr, nullptr);
        return out;
    }

private:
    BSTR m_text = nullptr;
};

// Reads `count` values of a stream from position 0.
template <typename Stream, typename T> HRESULT ReadAll(Stream *stream, std::vector<T> &out, LONG count)
{
    out.assign(static_cast<size_t>(count), T());
    LONGLONG at = -1;
    HRESULT hr = stream->Seek(0, NV_EPOCH_SEEK_SET, &at);
    if (FAILED(hr))
        return hr;
    LONG got = 0;
    hr = count == 0 ? S_OK : stream->Read(out.data(), count, &got);
    if (FAILED(hr))
        return hr;
    return got == count ? S_OK : STG_E_READFAULT;
}

HRESULT ReadElement(IEpochStore *store, LONG kind, BSTR name, CEpochElementTable &e)
{
    CRef<IEpochElement> element;
    HRESULT hr = store->OpenElement(kind, name, NV_EPOCH_MODE_READ, element.Out());
    if (FAILED(hr))
        return hr;
    CText description;
    LONG flag = 0, readOnly = 0;
    e.kind = kind;
    if (FAILED(hr = element->get_Description(description.Out())) || FAILED(hr = element->get_Flag(&flag)) ||
        FAILED(hr = element->get_ReadOnly(&readOnly)) || FAILED(hr = element->get_Length(&e.epochs)))
        return hr;
    // Whatever store this is, nothing below allocates for more epochs than
    // a file may hold.
    if (e.epochs < 0 || e.epochs > NV_EPOCH_MAX_EPOCHS)
        return STG_E_DOCFILECORRUPT;
    e.description = description.Utf8();
    e.flag = flag != 0;
    e.readOnly = readOnly != 0;
    if (e.IsChannel()) {
        CRef<IEpochChannelInfo> info;
        CRef<IEpochRowSize> rows;
        CRef<IEpochValueStream> values;
        CRef<IEpochDetailStream> detail;
        if (FAILED(hr = element->QueryInterface(IID_IEpochChannelInfo, info.OutVoid())) ||
            FAILED(hr = element->QueryInterface(IID_IEpochRowSize, rows.OutVoid())) ||
            FAILED(hr = element->QueryInterface(IID_IEpochValueStream, values.OutVoid())) ||
            FAILED(hr = element->QueryInterface(IID_IEpochDetailStream, detail.OutVoid())))
            return hr;
        if (FAILED(hr = info->get_Parameter(&e.parameter)) || FAILED(hr = info->get_Calculation(&e.calculation)) ||
            FAILED(hr = rows->get_RowLength(&e.rowLength)))
            return hr;
        if (e.rowLength < 1 || e.rowLength > NV_EPOCH_MAX_ROW)
            return STG_E_DOCFILECORRUPT;
        if (FAILED(hr = ReadAll(values.Get(), e.values, e.epochs)))
            return hr;
        return ReadAll(detail.Get(), e.detail, e.epochs * e.rowLength);
    }
    if (kind == NV_EPOCH_ELEMENT_STAGING_SET) {
        CRef<IEpochStageStream> stages;
        if (FAILED(hr = element->QueryInterface(IID_IEpochStageStream, stages.OutVoid())))
            return hr;
        return ReadAll(stages.Get(), e.stages, e.epochs);
    }
    CRef<IEpochMarkStream> marks;
    if (FAILED(hr = element->QueryInterface(IID_IEpochMarkStream, marks.OutVoid())))
        return hr;
    return ReadAll(marks.Get(), e.marks, e.epochs);
}

HRESULT ReadStore(IEpochStore *store, CEpochFileTable &t)
{
    CRef<IUnknown> rootObject;
    CRef<IEpochFileRoot> root;
    HRESULT hr = store->get_Root(rootObject.Out());
    if (FAILED(hr))
        return hr;
    if (FAILED(hr = rootObject->QueryInterface(IID_IEpochFileRoot, root.OutVoid())))
        return hr;
    CText studyName, stagingSet, markList;
    LONG valid = 0;
    if (FAILED(hr = root->get_EpochSeconds(&t.epochSeconds)) || FAILED(hr = root->get_EpochCount(&t.epochCount)) ||
        FAILED(hr = root->get_CurrentEpoch(&t.currentEpoch)) || FAILED(hr = root->get_ZeroTime(&t.zeroTime)) ||
        FAILED(hr = root->get_ZeroEpoch(&t.zeroEpoch)) || FAILED(hr = root->get_StartTime(&t.startTime)) ||
        FAILED(hr = root->get_StudyName(studyName.Out())) || FAILED(hr = root->get_StagingSet(stagingSet.Out())) ||
        FAILED(hr = root->get_MarkList(markList.Out())) || FAILED(hr = root->get_Valid(&valid)))
        return hr;
    if (t.epochSeconds < 1 || t.epochSeconds > NV_EPOCH_MAX_SECONDS || t.epochCount < 0 ||
        t.epochCount > NV_EPOCH_MAX_EPOCHS)
        return STG_E_DOCFILECORRUPT;
    t.studyName = studyName.Utf8();
    t.stagingSet = stagingSet.Utf8();
    t.markList = markList.Utf8();
    t.valid = valid != 0;

    // The study path is the store's extension; a store without it records none.
    CRef<IEpochStoreFile> file;
    if (SUCCEEDED(store->QueryInterface(IID_IEpochStoreFile, file.OutVoid()))) {
        CText where;
        if (FAILED(hr = file->get_StudyPath(where.Out())))
            return hr;
        t.studyPath = where.Utf8();
    }

    CRef<IEpochElementList> list;
    if (FAILED(hr = store->QueryInterface(IID_IEpochElementList, list.OutVoid())))
        return hr;
    LONG count = 0;
    if (FAILED(hr = list->get_Count(&count)))
        return hr;
    if (count < 0)
        return STG_E_DOCFILECORRUPT;
    t.elements.resize(static_cast<size_t>(count));
    for (LONG i = 0; i < count; ++i) {
        CText name;
        LONG kind = 0;
        if (FAILED(hr = list->GetElement(i, &kind, name.Out())))
            return hr;
        CEpochElementTable &e = t.elements[static_cast<size_t>(i)];
        e.name = name.Utf8();
        BSTR bstr = *name.Out();
        if (FAILED(hr = ReadElement(store, kind, bstr, e)))
            return hr;
    }
    return S_OK;
}

} // namespace

double CEpochElementTable::Value(LONG epoch) const
{
    return epoch >= 1 && static_cast<size_t>(epoch) <= values.size() ? values[static_cast<size_t>(epoch - 1)]
                                                                       : NV_EPOCH_NO_VALUE;
}

const int16_t *CEpochElementTable::Row(LONG epoch) const
{
    size_t row = static_cast<size_t>(rowLength);
    if (epoch < 1 || row == 0 || static_cast<size_t>(epoch) * row > detail.size())
        return nullptr;
    return detail.data() + static_cast<size_t>(epoch - 1) * row;
}

int CEpochElementTable::Stage(LONG epoch) const
{
    return epoch >= 1 && static_cast<size_t>(epoch) <= stages.size() ? stages[static_cast<size_t>(epoch - 1)] : -1;
}

int CEpochElementTable::Mark(LONG epoch) const
{
    return epoch >= 1 && static_cast<size_t>(epoch) <= marks.size() ? marks[static_cast<size_t>(epoch - 1)] : -1;
}

const CEpochElementTable *CEpochFileTable::Find(LONG kind, const std::string &name) const
{
    for (const CEpochElementTable &e : elements)
        if (e.kind == kind && e.name == name)
            return &e;
    return nullptr;
}

const CEpochElementTable *CEpochFileTable::SelectedStagingSet() const
{
    return Find(NV_EPOCH_ELEMENT_STAGING_SET, stagingSet);
}

HRESULT NvReadEpochStore(IEpochStore *pStore, CEpochFileTable &out)
{
    out = CEpochFileTable();
    if (pStore == nullptr)
        return E_POINTER;
    HRESULT hr;
    try {
        hr = ReadStore(pStore, out);
    } catch (const std::bad_alloc &) {
        hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr))
        out = CEpochFileTable();
    return hr;
}

HRESULT NvReadEpochFile(const std::string &path, CEpochFileTable &out)
{
    out = CEpochFileTable();
    CRef<IEpochStore> store;
    HRESULT hr = CoCreateInstance(CLSID_EpochStore, nullptr, CLSCTX_INPROC_SERVER, IID_IEpochStore, store.OutVoid());
    if (FAILED(hr))
        return hr;
    BSTR name = NvUtf8ToBstr(path);
    if (name == nullptr)
        return path.empty() ? STG_E_INVALIDNAME : E_OUTOFMEMORY;
    hr = store->Open(name, NV_EPOCH_MODE_READ);
    SysFreeString(name);
    if (SUCCEEDED(hr))
        hr = NvReadEpochStore(store.Get(), out);
    store->Close();
    return hr;
}

BSTR NvUtf8ToBstr(const std::string &text)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0 && !text.empty())
        return nullptr;
    BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(length));
    if (out != nullptr && length > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out, length);
    return out;
}

std::string NvEpochNotAFileText(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return path + " is a symbolic link; an epoch file is never written through a link (the file it leads to is "
                      "unchanged)";
    if (lstat((path + "-journal").c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return path + "-journal is a link or a folder, not a journal; remove it (the epoch file is unchanged)";
    return path + " was replaced by another file while it was opened; it is left as it is";
}

const char *NvEpochFileErrorText(HRESULT hr)
{
    switch (hr) {
    case S_OK:
        return "The epoch file was read.";
    case STG_E_FILENOTFOUND:
        return "The epoch file does not exist.";
    case STG_E_PATHNOTFOUND:
        return "The folder of the epoch file does not exist.";
    case STG_E_FILEALREADYEXISTS:
        return "The file is not an epoch file.";
    case STG_E_DOCFILECORRUPT:
        return "The epoch file is damaged.";
    case STG_E_OLDFORMAT:
        return "The epoch file was written by a newer version.";
    case STG_E_LOCKVIOLATION:
        return "The epoch file is open in another analysis.";
    case STG_E_ACCESSDENIED:
        return "The epoch file may not be read.";
    case STG_E_INVALIDNAME:
        return "The file name is not valid.";
    case STG_E_READFAULT:
        return "The epoch file could not be read.";
    case NV_EPOCH_E_WAL:
        return "The epoch file is in SQLite's write-ahead log mode, which epoch files never use "
               "(sqlite3 FILE 'PRAGMA journal_mode = DELETE' switches it back).";
    case NV_EPOCH_E_NOTAFILE:
        return "The -journal beside the epoch file is a link or a folder, not a journal (or the epoch file is a "
               "link where it would be written).";
    case NV_EPOCH_E_TOOLARGE:
        return "The epoch file would grow past the largest file this program may write (file too large).";
    case NV_EPOCH_E_STOPPED:
        return "Reading or writing the epoch file was stopped: it took far more work than a file of its size "
               "needs, or the program was interrupted.";
    case NV_EPOCH_E_BUSY:
        return "The epoch file stayed in use by another program for longer than a store waits.";
    case STG_E_MEDIUMFULL:
        return "The disk is full.";
    case STG_E_WRITEFAULT:
        return "The epoch file could not be written.";
    case REGDB_E_CLASSNOTREG:
        return "The epoch store is not registered.";
    case CO_E_NOTINITIALIZED:
        return "COM is not initialised.";
    case E_OUTOFMEMORY:
        return "Out of memory.";
    default:
        return "The epoch file could not be read (unexpected error).";
    }
}
