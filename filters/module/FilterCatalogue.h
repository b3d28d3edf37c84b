/* The filter catalogue of nvfilters.so: the three filters with their
 * friendly names, class ids, creation functions and registration data, in
 * the order the class factory searches and registration walks them. The
 * kit reads g_Templates / g_cTemplates (defined in FilterCatalogue.cpp);
 * registration reads the setup data below. Constant for the module's
 * lifetime; any thread. */
#ifndef NV_FILTERS_FILTERCATALOGUE_H
#define NV_FILTERS_FILTERCATALOGUE_H

#include <streams.h>

extern const AMOVIESETUP_FILTER g_sudEpochFileWriter;
extern const AMOVIESETUP_FILTER g_sudAverageFilter;
extern const AMOVIESETUP_FILTER g_sudLegacyFileSource;

#define NV_NAME_EPOCH_FILE_WRITER u"Norvane Epoch File Writer"
#define NV_NAME_AVERAGE_FILTER u"Norvane Average Filter"
#define NV_NAME_LEGACY_FILE_SOURCE u"Norvane Legacy File Source"

#endif /* NV_FILTERS_FILTERCATALOGUE_H */
