// The catalogue and the registration data of the module's three filters.

#include "FilterCatalogue.h"

#include "AverageFilter.h"
#include "EpochFileWriter.h"
#include "LegacyFileSource.h"
#include "NvGuids.h"

namespace {

// ---- epoch file writer: one input pin for the stage data type ----
const AMOVIESETUP_MEDIATYPE s_writerTypes[] = {{&MEDIATYPE_NvStageData, &GUID_NULL}};
const AMOVIESETUP_PIN s_writerPins[] = {
    {u"StageDataIn", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, s_writerTypes},
};

// ---- average filter: wave data in, summary data out ----
const AMOVIESETUP_MEDIATYPE s_averageInTypes[] = {{&MEDIATYPE_NvWaveData, &GUID_NULL}};
const AMOVIESETUP_MEDIATYPE s_averageOutTypes[] = {{&MEDIATYPE_NvSummaryData, &GUID_NULL}};
const AMOVIESETUP_PIN s_averagePins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, u"Output", 1, s_averageInTypes},
    {u"Output", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, u"Input", 1, s_averageOutTypes},
};

// ---- legacy file source: one output pin for the wave data type ----
const AMOVIESETUP_MEDIATYPE s_sourceTypes[] = {{&MEDIATYPE_NvWaveData, &GUID_NULL}};
const AMOVIESETUP_PIN s_sourcePins[] = {
    {u"WaveDataOut", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, s_sourceTypes},
};

} // namespace

const AMOVIESETUP_FILTER g_sudEpochFileWriter = {&CLSID_NvEpochFileWriter, NV_NAME_EPOCH_FILE_WRITER, MERIT_NORMAL,
                                                 1, s_writerPins};
const AMOVIESETUP_FILTER g_sudAverageFilter = {&CLSID_NvAverageFilter, NV_NAME_AVERAGE_FILTER, MERIT_DO_NOT_USE, 2,
                                               s_averagePins};
const AMOVIESETUP_FILTER g_sudLegacyFileSource = {&CLSID_NvLegacyFileSource, NV_NAME_LEGACY_FILE_SOURCE,
                                                  MERIT_NORMAL, 1, s_sourcePins};

CFactoryTemplate g_Templates[] = {
    {NV_NAME_EPOCH_FILE_WRITER, &CLSID_NvEpochFileWriter, CEpochFileWriter::CreateInstance, nullptr,
     &g_sudEpochFileWriter},
    {NV_NAME_AVERAGE_FILTER, &CLSID_NvAverageFilter, CAverageFilter::CreateInstance, nullptr, &g_sudAverageFilter},
    {NV_NAME_LEGACY_FILE_SOURCE, &CLSID_NvLegacyFileSource, CLegacyFileSource::CreateInstance, nullptr,
     &g_sudLegacyFileSource},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
