// The study's clock for an epoch file, through the study data store.
#include "StudyClock.h"

#include "ComScope.h"
#include "StoreAccess.h"
#include "StudyTime.h"

#include <EegFile.h>
#include <Item.h>
#include <StudyWriter.h>
#include <comdef.h>

#include <cmath>
#include <sys/stat.h>
#include <vector>

namespace nvstudy {

using namespace nvnight;

namespace {

bool IsRegularFile(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The study's name and the identification an EDF import keeps, from the
// header's settings ("Study" -> head of the list -> "Name", "EDF" ->
// "Patient", "Recording"). What is not there stays empty.
void ReadStudyIdentity(const std::string &base, EpochTable &table)
{
    CString text;
    if (FAILED(NvReadStudyHeaderText((base + ".eeg").c_str(), text)))
        return;
    CKeyTree settings;
    if (!settings.FromString(text, -1))
        return;
    CItemList *study = CItem::AsItemList(settings.GetAt("Study"), 0);
    CKeyTree *head = study != nullptr ? CItem::AsKeyTree(study->GetHead(), 0) : nullptr;
    if (head == nullptr)
        return;
    table.studyName = static_cast<const char *>(CItem::AsCStr(head->GetAt("Name"), ""));
    const CKeyTree *edf = CItem::AsKeyTree(head->GetAt("EDF"), 0);
    if (edf != nullptr) {
        table.patient = static_cast<const char *>(CItem::AsCStr(edf->GetAt("Patient"), ""));
        table.recording = static_cast<const char *>(CItem::AsCStr(edf->GetAt("Recording"), ""));
    }
}

} // namespace

std::string StudyBesideEpochFile(const std::string &epochFile)
{
    std::string base = epochFile;
    const std::string ext = ".epo";
    if (base.size() > ext.size() && base.compare(base.size() - ext.size(), ext.size(), ext) == 0)
        base.resize(base.size() - ext.size());
    return IsRegularFile(base + ".eeg") ? base : std::string();
}

std::string ReadStudyClock(const std::string &base, EpochTable &table)
{
    static const char *const kStoreFiles[] = {".eeg", ".erd", ".etc", ".snc"};
    for (const char *ext : kStoreFiles)
        if (!IsRegularFile(base + ext))
            return base + ext + ": file not found";
    const CComScope com;

    std::string why;
    INvDataStore *pRaw = nullptr;
    HRESULT hr = CreateDataStore(&pRaw, &why);
    if (FAILED(hr))
        return why;
    INvDataStorePtr store;
    store.Attach(pRaw);
    hr = OpenStudyFiles(store, base);
    if (FAILED(hr))
        return base + ": cannot open the study: " + HrText(hr);
    struct CloseGuard {
        INvDataStore *p;
        ~CloseGuard() { p->raw_CloseDataStore(); }
    } closer{store.GetInterfacePtr()};

    TIME_ZONE_INFORMATION zone = {};
    {
        IUnknown *p = nullptr;
        if (SUCCEEDED(store->raw_CreateDataClass(IID_INvStoreHeader, &p)) && p != nullptr) {
            INvStoreHeaderPtr header;
            header.Attach(static_cast<INvStoreHeader *>(p));
            header->raw_get_StudyTimeZoneInfo(&zone);
        }
    }
    // The first timer, as the study source takes its stamps from it.
    IUnknown *pDir = nullptr;
    hr = store->raw_CreateDataClass(IID_INvChanTimerDir, &pDir);
    if (FAILED(hr) || pDir == nullptr)
        return base + ": no channel timers: " + HrText(FAILED(hr) ? hr : E_POINTER);
    INvChanTimerDirPtr timers;
    timers.Attach(static_cast<INvChanTimerDir *>(pDir));
    IEnumNvChanTimers *pEnum = nullptr;
    hr = timers->raw_EnumChanTimers(&pEnum);
    if (FAILED(hr) || pEnum == nullptr)
        return base + ": no channel timers: " + HrText(FAILED(hr) ? hr : E_POINTER);
    IEnumNvChanTimersPtr e;
    e.Attach(pEnum);
    INvChanTimer *pTimer = nullptr;
    ULONG fetched = 0;
    if (e->raw_Next(1, &pTimer, &fetched) != S_OK || fetched != 1 || pTimer == nullptr)
        return base + ": the study has no recorded channel";
    INvChanTimerPtr timer;
    timer.Attach(pTimer);
    double rate = 0;
    hr = timer->raw_get_SamplingFreq(&rate);
    if (FAILED(hr) || !(rate > 0) || !std::isfinite(rate))
        return base + ": the study has no sampling rate";
    INvLegacyChanTimeConverter *pConv = nullptr;
    hr = timer->QueryInterface(IID_INvLegacyChanTimeConverter, reinterpret_cast<void **>(&pConv));
    if (FAILED(hr) || pConv == nullptr)
        return base + ": no time converter: " + HrText(FAILED(hr) ? hr : E_POINTER);
    INvLegacyChanTimeConverterPtr converter;
    converter.Attach(pConv);

    // Samples per epoch as the average filter counts them.
    const double perEpoch = std::ceil(table.epochSeconds * rate);
    if (table.epochSeconds <= 0 || perEpoch > INT32_MAX)
        return table.path + ": the epoch grid has no epoch length";
    const LONG samplesPerEpoch = static_cast<LONG>(perEpoch);
    std::vector<LONGLONG> starts;
    const size_t epochs = table.Epochs();
    starts.reserve(epochs);
    for (size_t k = 0; k < epochs; ++k) {
        const LONGLONG stamp = static_cast<LONGLONG>(table.startStamp) + static_cast<LONGLONG>(k) * samplesPerEpoch;
        LONGLONG t = 0;
        // Past the recording (the last epoch may reach beyond it), the clock runs on from the epoch before.
        if (stamp > INT32_MAX || FAILED(converter->raw_SamplestampToMTime(static_cast<LONG>(stamp), &t)) || t <= 0) {
            if (starts.empty())
                return base + ": the epoch grid's start stamp " + std::to_string(table.startStamp) +
                       " is outside the recording";
            t = starts.back() + static_cast<LONGLONG>(std::llround(samplesPerEpoch / rate * static_cast<double>(kMTimePerSecond)));
        }
        starts.push_back(t);
    }
    table.samplingRate = rate;
    table.samplesPerEpoch = samplesPerEpoch;
    table.zone = zone;
    table.study = base;
    table.epochStart = std::move(starts);
    LONGLONG first = 0;
    if (SUCCEEDED(converter->raw_SamplestampToMTime(0, &first)) && first > 0)
        table.recordingStart = first;
    ReadStudyIdentity(base, table);
    return std::string();
}

} // namespace nvstudy
