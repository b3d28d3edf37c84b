/* CDSApp: the module's application object. Exactly one exists (theApp in
 * DSApp.cpp), from module load to unload. The framework's module start-up
 * calls InitInstance on the loading thread after static construction and
 * ExitInstance at unload; both hand the module instance handle to the filter
 * kit's module entry, which records it for registration and runs the
 * catalogue's initialisation routines. No members of its own. */
#ifndef NV_FILTERS_DSAPP_H
#define NV_FILTERS_DSAPP_H

#include <afx.h>

class CDSApp : public CWinApp
{
public:
    CDSApp();
    BOOL InitInstance() override;
    int ExitInstance() override;
};

#endif /* NV_FILTERS_DSAPP_H */
