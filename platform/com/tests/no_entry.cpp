// A shared library that loads but exports no DllGetClassObject.
extern "C" __attribute__((visibility("default"))) int NvComTestNoEntry() { return 1; }
