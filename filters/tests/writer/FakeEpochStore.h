// The epoch file component of the writer's tests (FakeEpochStore.cpp): an
// in-process server of CLSID_EpochStore that keeps one epoch file in memory,
// writes a line for every call it gets, and fails the calls a test names.
// A test reaches it through its probe, a second class of the same module
// (CLSID_FakeEpochProbe) that DllGetClassObject hands out for IID_IFakeEpochProbe.
//
// Call lines read "<object>|<interface>::<method> <arguments>", the object
// being "store", "root" or the element's name, e.g.
//   store|IEpochStore::Open C:\Studies\A\night1.epo 21
//   root|IEpochFileRoot::put_EpochCount 10
//   Minimum OSat|IEpochValueStream::Seek 4 0
//
// Like the component, put_EpochCount refuses a negative count
// (STG_E_INVALIDPARAMETER).
// Settings (Reset), separated by ';':
//   fail=[<object>|]<interface>::<method>[@n][=hr]  that call answers hr (hex,
//        default E_FAIL), on its n-th call only when @n is given (n counts the
//        calls the rule matches); "IClassFactory::CreateInstance" fails the
//        creation of a store. Several fail= may be given.
//   open=hr        what Open answers when it does not fail (default
//                  STG_E_FILENOTFOUND: no file yet).
//   valid=n        what get_Valid reports (default 0).
//   rowlength=n    what get_RowLength reports (default: the epoch seconds for
//                  element kind 7, else 1).
//   fill=n         what get_FillValue gives (default -2).
//   without=<interface>[,...]      summary channel elements (kind 3 and up)
//                  do not answer these interfaces.
//   rootwithout=<interface>[,...]  the root object does not answer these.
//   seekto=[<object>|]<interface>=n  that stream's Seek lands at position n,
//                  whatever was asked, and says so.
//   shortwrite=[<object>|]<interface>  that stream's Write takes one value
//                  (one row value) fewer than asked and reports that count.
// The model and the lines are guarded by one lock; the writer calls from the
// host's and the streaming thread, the test reads after the graph stopped.
#pragma once

#include "EpochFile.h"

#include <string>
#include <vector>

// {5E0B8C21-93A4-4F7D-B1C6-2A8E4D6F0C31}
NV_GUID_CONSTANT(CLSID_FakeEpochProbe, 0x5E0B8C21, 0x93A4, 0x4F7D, 0xB1, 0xC6, 0x2A, 0x8E, 0x4D, 0x6F, 0x0C, 0x31);
// {5E0B8C21-93A4-4F7D-B1C6-2A8E4D6F0C32}
NV_GUID_CONSTANT(IID_IFakeEpochProbe, 0x5E0B8C21, 0x93A4, 0x4F7D, 0xB1, 0xC6, 0x2A, 0x8E, 0x4D, 0x6F, 0x0C, 0x32);

struct FakeEpochElement {
    LONG kind = 0;
    std::string name;
    LONG flag = 0;
    LONG parameter = 0;
    LONG calculation = 0;
    LONG rowMode = 0;
    std::vector<double> values;            // by position
    std::vector<std::vector<SHORT>> rows;  // by position
    std::vector<BYTE> bytes;               // stage codes or marks, by position
    int commits = 0;
};

struct FakeEpochFile {
    std::string path; // as Open or Create last succeeded with it
    LONG epochSeconds = 0;
    LONG epochCount = 0;
    LONG currentEpoch = 0;
    LONG zeroTime = 0;
    LONG zeroEpoch = 0;
    LONG startTime = 0;
    LONG valid = 0;
    std::string stagingSet;
    std::vector<FakeEpochElement> elements; // in order of creation
    int rootCommits = 0;
    int saves = 0;

    const FakeEpochElement *Find(const std::string &elementName) const
    {
        for (const FakeEpochElement &e : elements)
            if (e.name == elementName)
                return &e;
        return nullptr;
    }
};

struct IFakeEpochProbe : public IUnknown {
    // Forgets every call, element and setting, then takes the settings.
    STDMETHOD(Reset)(const char *pszSettings) = 0;
    // Forgets the calls so far; the file, the settings and the rules' counts stay.
    STDMETHOD(ForgetCalls)() = 0;
    // The calls since Reset or ForgetCalls, one line each.
    STDMETHOD_(std::vector<std::string>, Calls)() = 0;
    // A copy of the file as it stands.
    STDMETHOD_(FakeEpochFile, File)() = 0;
    // Adds an element to the file, as an earlier analysis would have left it.
    STDMETHOD(AddElement)(const FakeEpochElement &element) = 0;
};
