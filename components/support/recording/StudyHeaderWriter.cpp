// Writers of the study file (".eeg") and the notes file (".ent").
#include "StudyHeaderWriter.h"

#include "RecordingIo.h"

#include <Item.h>

#include <climits>
#include <cstring>
#include <new>

using namespace nvrec;

HRESULT NvBuildStudyHeaderBytes(const char *settingsText, std::string &bytes)
{
    bytes.clear();
    if (settingsText == nullptr)
        return E_INVALIDARG;
    try {
        size_t length = std::strlen(settingsText);
        bytes.reserve(NV_EEG_PREFIX_SIZE + 15 + length);
        PutU32(bytes, NV_EEG_MAGIC);
        PutU32(bytes, NV_EEG_VERSION);
        PutStringLength(bytes, length);
        bytes.append(settingsText, length);
        return S_OK;
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

HRESULT NvWriteStudyHeaderText(const char *path, const char *settingsText)
{
    if (path == nullptr || settingsText == nullptr)
        return E_INVALIDARG;
    try {
        std::string bytes;
        HRESULT hr = NvBuildStudyHeaderBytes(settingsText, bytes);
        return FAILED(hr) ? hr : WriteWholeFile(path, bytes);
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

HRESULT NvWriteStudyHeaderFile(const char *path, const CKeyTree &settings)
{
    if (path == nullptr)
        return E_INVALIDARG;
    try {
        std::string text;
        if (!settings.ToText(text))
            return E_INVALIDARG; // nests too deep to be written
        return NvWriteStudyHeaderText(path, text.c_str());
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

HRESULT NvBuildNotesBytes(const std::vector<NvNoteRecord> &notes, std::string &bytes)
{
    bytes.clear();
    if (notes.size() > UINT32_MAX)
        return E_INVALIDARG;
    try {
        PutU32(bytes, NV_ENT_MAGIC);
        PutU32(bytes, NV_ENT_VERSION);
        PutU32(bytes, static_cast<uint32_t>(notes.size()));
        for (const NvNoteRecord &note : notes) {
            if ((note.flags & ~NV_NOTE_KNOWN_FLAGS) != 0)
                return E_INVALIDARG;
            if (note.text.size() > INT_MAX || note.data.size() > INT_MAX)
                return E_INVALIDARG;
            if (note.text.find('\0') != std::string::npos)
                return E_INVALIDARG;
            if (!note.data.empty()) {
                CKeyTree check;
                if (!check.FromString(note.data.data(), static_cast<int>(note.data.size())))
                    return E_INVALIDARG; // the reader would refuse the whole file
            }
            PutU32(bytes, static_cast<uint32_t>(note.stamp));
            PutU32(bytes, note.flags);
            PutU32(bytes, static_cast<uint32_t>(note.text.size()));
            bytes += note.text;
            PutU32(bytes, static_cast<uint32_t>(note.data.size()));
            bytes += note.data;
        }
        return S_OK;
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

HRESULT NvWriteNotesFile(const char *path, const std::vector<NvNoteRecord> &notes)
{
    if (path == nullptr)
        return E_INVALIDARG;
    try {
        std::string bytes;
        HRESULT hr = NvBuildNotesBytes(notes, bytes);
        return FAILED(hr) ? hr : WriteWholeFile(path, bytes);
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

NvNoteRecord NvMakeLightsOffNote(LONG stamp)
{
    NvNoteRecord note;
    note.stamp = stamp;
    note.text = "Lights Off";
    CKeyTree data;
    data.SetTree("Data")->SetString("Lights_On/Off", "Lights Off");
    data.ToText(note.data);
    return note;
}

const char *NvRecordingErrorText(HRESULT hr)
{
    switch (hr) {
    case S_OK:
        return "no error";
    case NV_E_BAD_EEG_FILE:
        return "not a study file, or a truncated or corrupt one";
    case NV_E_BAD_ENT_FILE:
        return "not a notes file, or a truncated or corrupt one";
    case HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND):
        return "file not found";
    case HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND):
        return "path not found";
    case HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED):
        return "access denied";
    case HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES):
        return "too many open files";
    case STG_E_MEDIUMFULL:
        return "disk full";
    case STG_E_WRITEFAULT:
        return "write error";
    case STG_E_READFAULT:
        return "read error";
    case E_OUTOFMEMORY:
        return "out of memory";
    case E_INVALIDARG:
        return "invalid argument";
    default:
        return "unexpected failure";
    }
}
