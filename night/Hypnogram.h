// Hypnograms: a night's sleep stages read from a scorer's file and placed
// onto an epoch file's grid. Three formats: EDF+ annotations ("Sleep stage
// W", "Sleep stage 2", ...; read with the data store's EDF reader), the
// scored-events XML (ScoredEvent elements of EventType "Stages|Stages"; read
// with libxml2) and a text hypnogram (one stage per line and epoch). The
// stage codes, the formats and the placement rule are in docs/epoch-file.md.
// Times are 100-ns ticks from the recording's start. Pure functions of their
// inputs (the readers read only the file named); any thread.
#ifndef NVNIGHT_HYPNOGRAM_H
#define NVNIGHT_HYPNOGRAM_H

#include <cstdint>
#include <string>
#include <vector>

namespace nvnight {

// Stage codes of a staging set.
constexpr uint8_t kStageWake = 0;
constexpr uint8_t kStageN1 = 1;
constexpr uint8_t kStageN2 = 2;
constexpr uint8_t kStageN3 = 3;
constexpr uint8_t kStageN4 = 4; // stage 4 of the older rules, counted as N3 in every figure
constexpr uint8_t kStageRem = 5;
constexpr uint8_t kStageMovement = 6;
constexpr uint8_t kStageUnscorable = 7; // unscorable or artefact
constexpr uint8_t kStageNotStaged = 8;  // what a new file holds
constexpr int kStageCodes = 9;

constexpr int64_t kHypnogramTicksPerSecond = 10000000;

// The short name of a code: "W", "N1", "N2", "N3", "N4", "R", "MT", "?",
// "-" (not staged); "" for codes above 8.
const char *StageSymbol(int code);

// What a piece of text says as a stage.
enum class StageText {
    none,    // not a stage (another annotation: "Lights off", an apnoea, ...)
    stage,   // a stage; *pCode holds its code
    unknown, // written as a stage ("Sleep stage X", a token of a text hypnogram) but no known one
};
// Recognises the common spellings, any case, '_' and '-' read as spaces:
// "Sleep stage W/1/2/3/4/R/?", "Sleep stage N1", "Stage 2 sleep", "REM
// sleep", "Wake", "W", "N1" ... "N4", "R", "REM", "Movement time", "MT",
// "?", "Unscored". Digits 0 to 5 are stages only when bare is true (a token
// of a text hypnogram or the number of a scored event) or after "stage";
// with bare, anything else is unknown.
StageText RecogniseStage(const std::string &text, bool bare, uint8_t *pCode);

// One stage of a hypnogram: from start for duration ticks.
struct HypnogramStage {
    int64_t start = 0;
    int64_t duration = 0;
    uint8_t code = kStageNotStaged;
};

struct Hypnogram {
    std::string format;                  // "edf", "xml" or "text"
    std::vector<HypnogramStage> stages;  // in time order, none overlapping
    // EDF+: the file's start date and time, as its header gives them (a
    // local clock); the stages count from it.
    bool hasClock = false;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::vector<std::string> notes; // lines for the user: each unknown stage name, ...
};

// An annotation as the readers see it: onset and duration (-1: none) in
// ticks from the recording's start, and its text.
struct StageAnnotation {
    int64_t onset = 0;
    int64_t duration = -1;
    std::string text;
};

// The stages among annotations (an EDF+ file's, or a study's notes). A stage
// without a duration lasts until the next stage begins (the last one for
// 30 s). Annotations that are not stages are passed over; each unknown stage
// name gives one note. "" when done, else the error line (overlapping or
// out-of-order stages, naming the time); source names the file in lines.
std::string StagesFromAnnotations(const std::string &source, const std::vector<StageAnnotation> &annotations,
                                  Hypnogram *pOut);

// The three formats from their content (name for the lines).
std::string ParseTextHypnogram(const std::string &name, const std::string &text, double epochSeconds,
                               Hypnogram *pOut);
std::string ParseScoredEventsXml(const std::string &name, const std::string &bytes, Hypnogram *pOut);
// An EDF+ file through the data store's EDF reader.
std::string ReadEdfHypnogram(const std::string &path, Hypnogram *pOut);

// "edf", "xml" or "text" from a file's first bytes.
std::string RecogniseHypnogramFormat(const std::string &head);

// Reads the file at path in format ("" : recognised from the file; "edf",
// "xml" or "text"); a text hypnogram's epochs last textEpochSeconds. "" when
// done, else the error line naming the file.
std::string ReadHypnogram(const std::string &path, const std::string &format, double textEpochSeconds,
                          Hypnogram *pOut);

// The grid the stages are placed on: each epoch's start and its length, in
// ticks from the recording's start.
struct StageGrid {
    std::vector<int64_t> starts;
    int64_t length = 0;
};

// One code per grid epoch: the stage that covers most of the epoch, time no
// stage covers counting as not staged (8); on a tie a stage wins over no
// stage and the earlier stage over a later one. offset (ticks) is added to
// every stage's start first.
std::vector<uint8_t> PlaceStages(const std::vector<HypnogramStage> &stages, int64_t offset, const StageGrid &grid);

// A name read from a file as a line for people shows it: control
// characters as \xNN, cut after 60 bytes.
std::string ShownName(const std::string &name);

// "00:12:30" (hours may pass 24) for ticks from the recording's start;
// negative times get a '-'.
std::string HypnogramTimeText(int64_t ticks);

} // namespace nvnight

#endif
