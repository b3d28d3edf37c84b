// The scored-events XML as plain text: the one part of the hypnogram reader
// that needs libxml2. It lives in libnvnightxml.so, which Hypnogram.cpp
// loads from beside the night library the first time such a file is read,
// so that the programs that read none start without libxml2 and what it
// brings (ICU, liblzma, zlib). Only the plain structs below cross between
// the two libraries, filled by the reader and owned by its caller; the
// reader holds no state and runs on its caller's thread.
#ifndef NVNIGHT_SCOREDEVENTSXML_H
#define NVNIGHT_SCOREDEVENTSXML_H

#include <string>
#include <vector>

namespace nvnight {

// One ScoredEvent element: its line and the text of its children, as the
// document has it (not trimmed).
struct ScoredEventText {
    long line = 0;
    std::string type;         // EventType
    std::string eventConcept; // EventConcept
    std::string start;        // Start
    std::string duration;     // Duration
    bool hasStart = false;
    bool hasDuration = false;
};

struct ScoredEventsRead {
    enum Outcome { read, outOfMemory, notXml, documentType };
    Outcome outcome = read;
    int errorLine = 0;                   // notXml: the line libxml2 names, or 0
    bool hasErrorText = false;           // notXml: libxml2 gave a message,
    std::string errorText;               // this one
    std::vector<ScoredEventText> events; // read: every ScoredEvent, in document order
};

} // namespace nvnight

// Reads the document in bytes into *pRead.
extern "C" void NvNightReadScoredEvents(const std::string *bytes, nvnight::ScoredEventsRead *pRead);

#endif
