// The test module's filters and the probe interface the tests drive them
// through: a numbered source, a doubling transform and a collecting renderer.
#ifndef NV_DSHOW_TESTFILTERS_H
#define NV_DSHOW_TESTFILTERS_H

#include "strmif.h"

// {6A0C61F1-3D52-4C8B-9E47-1B2D3C4E5F01} and following
NV_GUID_CONSTANT(CLSID_TestNumberSource, 0x6a0c61f1, 0x3d52, 0x4c8b, 0x9e, 0x47, 0x1b, 0x2d, 0x3c, 0x4e, 0x5f, 0x01);
NV_GUID_CONSTANT(CLSID_TestDoubler, 0x6a0c61f1, 0x3d52, 0x4c8b, 0x9e, 0x47, 0x1b, 0x2d, 0x3c, 0x4e, 0x5f, 0x02);
NV_GUID_CONSTANT(CLSID_TestCollector, 0x6a0c61f1, 0x3d52, 0x4c8b, 0x9e, 0x47, 0x1b, 0x2d, 0x3c, 0x4e, 0x5f, 0x03);
NV_GUID_CONSTANT(IID_ITestProbe, 0x6a0c61f1, 0x3d52, 0x4c8b, 0x9e, 0x47, 0x1b, 0x2d, 0x3c, 0x4e, 0x5f, 0x10);
NV_GUID_CONSTANT(MEDIATYPE_TestNumbers, 0x6a0c61f1, 0x3d52, 0x4c8b, 0x9e, 0x47, 0x1b, 0x2d, 0x3c, 0x4e, 0x5f, 0x20);
NV_GUID_CONSTANT(MEDIATYPE_TestOther, 0x6a0c61f1, 0x3d52, 0x4c8b, 0x9e, 0x47, 0x1b, 0x2d, 0x3c, 0x4e, 0x5f, 0x21);
NV_GUID_CONSTANT(CLSID_TestCategory, 0x6a0c61f1, 0x3d52, 0x4c8b, 0x9e, 0x47, 0x1b, 0x2d, 0x3c, 0x4e, 0x5f, 0x30);

enum TestParam : LONG {
    // source
    P_COUNT = 1,         // samples to produce (default 5)
    P_FAIL_AT = 2,       // sample number whose FillBuffer fails (0: none)
    P_FAIL_HR = 3,       // the failure returned
    P_THREAD_CREATES = 4,
    P_FILLS = 5,
    P_TIMED = 6,         // stamp sample k with [k-1, k) milliseconds
    P_CREATE_HR = 7,     // what OnThreadCreate returns (default S_OK)
    // transform
    P_SKIP_ODD = 8,      // Transform returns S_FALSE for odd inputs
    // renderer
    P_ACCEPT = 10,       // CheckMediaType accepts (default 1)
    P_RECEIVED = 11,     // samples rendered
    P_STARTS = 12,       // OnStartStreaming calls
    P_STOPS = 13,        // OnStopStreaming calls
    P_STOP_RESULT = 14,  // what OnStopStreaming returns
    P_VALUE = 100        // P_VALUE + i: value of rendered sample i
};

struct ITestProbe : public IUnknown {
    STDMETHOD(SetParam)(LONG id, LONG value) = 0;
    STDMETHOD_(LONG, GetParam)(LONG id) = 0;
};

#endif
