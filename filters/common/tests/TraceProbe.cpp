// Traces two lines through the module's trace statement and exits.

#include <NvTrace.h>

NV_TRACE_UNIT("TraceProbe");

int main()
{
    NV_TRACE("TraceProbe::main %d channels", 12);
    NV_TRACE("TraceProbe::main done\n");
    return 0;
}
