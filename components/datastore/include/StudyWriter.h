/* CStudyWriter: writes one whole study, the five files that share a base
 * name: ".eeg" (study file with the settings tree), ".erd" (recorded
 * values), ".etc" (channel directory, channel boxes, recorded ranges, time
 * zone), ".snc" (sync points that tie sample stamps to MTime) and ".ent"
 * (notes). The layouts are in docs/study-files.md; the study data store
 * (nvdatastore.so) reads them back.
 *
 * Use: describe the study (boxes, channels, time zone, settings, notes),
 * Begin(path), then for each recorded range BeginRange(start MTime), append
 * every wave channel's values, EndRange(); add points at any time after
 * Begin; Finish() writes the rest. Values go to the ".erd" file in blocks as
 * they come, so memory does not grow with the length of the study (points
 * and notes are kept until Finish).
 *
 * Files: every file goes to a file of its own in the study's folder that
 * has no name (O_TMPFILE; where the file system makes no such file, a
 * temporary file ".nvstudy-*.tmp", created exclusively, never through a
 * symlink), is flushed to disk at Finish (unless SetDurable(false)), and
 * only then do all five take the study's names (over the study's files,
 * by a rename, where it has them), under a lock on the folder, so that
 * writers of one study replace it one after another. A study of the same name that exists is
 * refused (ERROR_FILE_EXISTS, at Begin and again at Finish) unless
 * SetReplaceExisting(true); even then a study file that is a folder or
 * read-only is refused. A failure, a full disk or a termination signal
 * (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ, while the program leaves them
 * at their default action) therefore leaves the study that was there as it was and
 * no temporary file behind.
 *
 * Every call returns S_OK or a failure HRESULT and then LastError() says
 * what went wrong in one line. E_INVALIDARG: a call out of order or an
 * argument that does not fit (the message names it), a study name that is
 * not UTF-8; E_OUTOFMEMORY; HRESULT_FROM_WIN32(ERROR_FILE_EXISTS); the
 * system's code when a file cannot be created or written (STG_E_MEDIUMFULL
 * for a full disk). After a failure of Begin, BeginRange, AppendValues,
 * AppendRow, EndRange or Finish the study is abandoned: its temporary files
 * are removed and later calls fail. The destructor removes those of a study
 * not finished too.
 *
 * Stamps, MTimes and timers: as the store describes them (NvDataStore.h).
 * Each distinct rate of a wave channel is one timer; all wave channels of a
 * rate must get the same number of values in each range, at least one. A
 * range starts at a given MTime (above 0) after the previous range's last
 * sample of every timer.
 *
 * One writer belongs to one thread at a time. Nothing is shared between
 * writers. */
#ifndef NV_DATASTORE_STUDYWRITER_H
#define NV_DATASTORE_STUDYWRITER_H

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/* One line describing an HRESULT of the store or of the writer (the
 * store's NV_E_ codes, the recording library's, missing files, the common
 * system codes); "unexpected failure" otherwise. Never null. */
const char *NvDataStoreErrorText(HRESULT hr);

class CStudyWriter
{
public:
    CStudyWriter();
    ~CStudyWriter();
    CStudyWriter(const CStudyWriter &) = delete;
    CStudyWriter &operator=(const CStudyWriter &) = delete;

    /* A wave channel's values go to the ".erd" in blocks, each written when
     * the channel has that many waiting (the rest at Finish): blocks of
     * kBlockValues, or of half an hour of a channel of a lower rate (but at
     * least kMinBlockValues), so that the values held while writing are
     * the same for every study of an hour or more (three channels at 1/s
     * hold 21 KiB, not 768). */
    static constexpr size_t kBlockValues = 65536;
    static constexpr size_t kMinBlockValues = 1024;
    /* The block of a wave channel of this rate (per second). */
    static size_t BlockValuesFor(double rate);

    /* ---- description, before Begin ---- */

    /* A channel box (headbox); returns its index (from 0), -1 on failure. */
    int AddBox(const GUID &boxType, const std::string &name);
    /* A wave channel of any wave type; rate in samples per second, from 0.01
     * to 10^7. Returns its channel index (directory order), -1 on failure. */
    int AddWaveChannel(const std::string &label, const GUID &waveType, double rate, int box);
    /* A point channel whose point stamps are in the timer of rate, which must
     * be the rate of a wave channel by Begin. Returns its index, -1 on failure. */
    int AddPointChannel(const std::string &label, double rate, int box);
    /* The study's time zone (default: all zero, that is UTC). */
    void SetTimeZone(const TIME_ZONE_INFORMATION &zone);
    /* The calibration tree as key-tree text ("{ ... }"); the study file's
     * settings become { "Study" = [ { "Calibration" = <tree> } ] }. */
    HRESULT SetCalibrationText(const std::string &calibrationTree);
    /* The whole settings tree as key-tree text, in place of the above. */
    HRESULT SetSettingsText(const std::string &settingsTree);
    /* A note for the ".ent" file: stamp, text and data item (key-tree text,
     * empty for none). */
    HRESULT AddNote(LONG stamp, const std::string &text, const std::string &dataItem = std::string());
    /* The note that marks lights off, at stamp. */
    HRESULT AddLightsOffNote(LONG stamp);

    /* ---- writing ---- */

    /* Replace a study of the same name at Finish instead of refusing it. */
    void SetReplaceExisting(bool replace);
    /* false: the files are put in place as always but not flushed to
     * disk first, nor the folder after: for a study that can be made again
     * from its source and whose user checks its bytes before taking it
     * (after a crash it may be lost or hold zeros). true by default. */
    void SetDurable(bool durable);
    /* Fixes the description and starts the ".erd" file. path names the
     * study: one of the five study extensions at its end is taken off (any
     * other dot belongs to the name). */
    HRESULT Begin(const std::string &path);
    /* Starts a recorded range whose first samples lie at startMTime. */
    HRESULT BeginRange(LONGLONG startMTime);
    /* Appends values to one wave channel in the current range. */
    HRESULT AppendValues(int channel, const float *values, size_t count);
    /* Appends one value to every wave channel, in channel order
     * (values has one entry per wave channel; point channels are skipped). */
    HRESULT AppendRow(const float *values, size_t count);
    /* Ends the current range. */
    HRESULT EndRange();
    /* A point of a point channel at a stamp of its timer (checked at Finish
     * against the stamps recorded). Points may come in any order. */
    HRESULT AddPoint(int channel, LONG stamp, float value);
    /* Writes the index, ".etc", ".snc", ".eeg" and ".ent", and puts the
     * five files in place. */
    HRESULT Finish();

    /* The message of the last failure, "" when there was none. */
    const std::string &LastError() const;
    /* The file of the study with extension ext (".erd", ...); valid after Begin. */
    std::string FilePath(const char *ext) const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_pImpl;
};

#endif /* NV_DATASTORE_STUDYWRITER_H */
