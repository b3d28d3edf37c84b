/* The common utilities library (libnvutil.so).
 *
 * GetTempDirectory: the calling user's temporary directory, ending in '/',
 * so that a file name can be appended directly. The directory is never one
 * that other users can write to (a study file may be taken from it):
 *   - TMPDIR, when it is set, non-empty and names a directory owned by the
 *     user (or by root) that neither group nor others may write to;
 *   - otherwise a private directory "norvane-<uid>" inside TMPDIR when that
 *     names a directory, else inside /tmp: created with mode 0700 when
 *     missing, and used only when it is a real directory (not a symbolic
 *     link) owned by the user, with no group or other write permission.
 * When the private directory fails that check nothing is created or changed
 * and the result is empty; callers then use their own fallback.
 * Any thread; no state.
 */
#ifndef NV_NVUTIL_H
#define NV_NVUTIL_H

#include <afx.h>

#define NVUTIL_API __attribute__((visibility("default")))

NVUTIL_API CString GetTempDirectory();

/* The private directory "<pszParent>/norvane-<uid>/", made and checked as
 * above; empty when the check fails. GetTempDirectory's second step. */
NVUTIL_API CString NvPrivateTempDirectory(const char *pszParent);

#endif /* NV_NVUTIL_H */
