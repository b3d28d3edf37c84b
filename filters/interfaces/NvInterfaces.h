/* The module's own COM interfaces. INvFilter is on all three filters;
 * INvFileSource on the source, INvSummaryFilter on the average filter,
 * IEpochFileWriter on the epoch file writer. The host calls them by slot,
 * so the method order below is fixed. Every method returns an HRESULT; the
 * host calls them while the graph is stopped and none takes a lock. */
#ifndef NV_FILTERS_NVINTERFACES_H
#define NV_FILTERS_NVINTERFACES_H

#include <unknwn.h>
#include "NvGuids.h"
#include "EpochFile.h"

/* Sample stamps of a filter: where streaming starts, where it is, where it
 * ends and the study's lights-off (zero) stamp. Getters need a valid pointer. */
struct INvFilter : public IUnknown {
    STDMETHOD(get_StartStamp)(LONG *pStamp) = 0;   // 3
    STDMETHOD(get_CurrentStamp)(LONG *pStamp) = 0; // 4
    STDMETHOD(get_EndStamp)(LONG *pStamp) = 0;     // 5
    STDMETHOD(put_StartStamp)(LONG stamp) = 0;     // 6
    STDMETHOD(put_CurrentStamp)(LONG stamp) = 0;   // 7
    STDMETHOD(put_EndStamp)(LONG stamp) = 0;       // 8
    STDMETHOD(get_ZeroStamp)(LONG *pStamp) = 0;    // 9
    STDMETHOD(put_ZeroStamp)(LONG stamp) = 0;      // 10
};

/* The study source's facts. GetChannelInfo writes the channel's description
 * (a BSTR the caller frees, as the study data store hands it out) and its
 * wave type; index runs from 0 to the channel count - 1. */
struct INvFileSource : public IUnknown {
    STDMETHOD(GetChannelInfo)(LONG index, BSTR *pDescription, GUID *pWaveType) = 0; // 3
    STDMETHOD(get_ChannelCount)(LONG *pCount) = 0;  // 4
    STDMETHOD(get_SampleCount)(LONG *pCount) = 0;   // 5
    STDMETHOD(get_BoxType)(GUID *pBoxType) = 0;     // 6
    STDMETHOD(put_PreferTempCopy)(BOOL prefer) = 0; // 7
};

/* The average filter's configuration: which input channels to summarise
 * (by index and wave type, as INvFileSource reports them) and the epoch
 * length in seconds. */
struct INvSummaryFilter : public IUnknown {
    STDMETHOD(AddChannel)(LONG inputIndex, GUID waveType) = 0; // 3
    STDMETHOD(Reserved)(LONG value) = 0;                       // 4
    STDMETHOD(ClearChannels)() = 0;                            // 5
    STDMETHOD(get_EpochLength)(LONG *pSeconds) = 0;            // 6
    STDMETHOD(put_EpochLength)(LONG seconds) = 0;              // 7
};

/* The epoch file writer's own operations: commit everything now, or use an
 * epoch store that the caller has already opened. */
struct IEpochFileWriter : public IUnknown {
    STDMETHOD(Commit)() = 0;                              // 3
    STDMETHOD(SetEpochStore)(IEpochStore *pStore) = 0;    // 4
};

#endif /* NV_FILTERS_NVINTERFACES_H */
