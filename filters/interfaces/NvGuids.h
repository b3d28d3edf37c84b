/* Identifiers that the three filters of nvfilters.so share with the host and
 * with each other: the filters' class ids, the analysis filter category, the
 * media major types of the wave, summary and stage data, and the ids of the
 * module's own interfaces. Plain constants; usable from any thread. */
#ifndef NV_FILTERS_NVGUIDS_H
#define NV_FILTERS_NVGUIDS_H

#include <guiddef.h>

/* Filter classes. */
// {BB45F144-CD88-4C53-BCF4-9EC769E787A2}
NV_GUID_CONSTANT(CLSID_NvEpochFileWriter, 0xBB45F144, 0xCD88, 0x4C53, 0xBC, 0xF4, 0x9E, 0xC7, 0x69, 0xE7, 0x87, 0xA2);
// {7E92D2D4-A9A3-44E8-BCCF-005475266861}
NV_GUID_CONSTANT(CLSID_NvAverageFilter, 0x7E92D2D4, 0xA9A3, 0x44E8, 0xBC, 0xCF, 0x00, 0x54, 0x75, 0x26, 0x68, 0x61);
// {A5C352D5-DE6C-4219-8304-55D7F77FA2C6}
NV_GUID_CONSTANT(CLSID_NvLegacyFileSource, 0xA5C352D5, 0xDE6C, 0x4219, 0x83, 0x04, 0x55, 0xD7, 0xF7, 0x7F, 0xA2, 0xC6);

/* The filter category under which the module registers its filters. */
// {15BE1951-C0C0-4A49-99C3-AB4B6B2A6854}
NV_GUID_CONSTANT(CLSID_NvAnalysisFilterCategory, 0x15BE1951, 0xC0C0, 0x4A49, 0x99, 0xC3, 0xAB, 0x4B, 0x6B, 0x2A, 0x68, 0x54);
#define NV_ANALYSIS_CATEGORY_NAME u"Norvane Analysis Filters"

/* Media major types (subtype always GUID_NULL, no format type). */
// {E24E0719-639F-4149-A949-7E4E4EC2A277}: wave data, source output / average input
NV_GUID_CONSTANT(MEDIATYPE_NvWaveData, 0xE24E0719, 0x639F, 0x4149, 0xA9, 0x49, 0x7E, 0x4E, 0x4E, 0xC2, 0xA2, 0x77);
// {0FCD9229-B2B0-4897-8EDD-B474C69C8B82}: summary data, average output / writer input
NV_GUID_CONSTANT(MEDIATYPE_NvSummaryData, 0x0FCD9229, 0xB2B0, 0x4897, 0x8E, 0xDD, 0xB4, 0x74, 0xC6, 0x9C, 0x8B, 0x82);
// {A74DC1B1-D1D3-4538-8436-B2E1A4354D42}: stage data, accepted and ignored by the writer
NV_GUID_CONSTANT(MEDIATYPE_NvStageData, 0xA74DC1B1, 0xD1D3, 0x4538, 0x84, 0x36, 0xB2, 0xE1, 0xA4, 0x35, 0x4D, 0x42);

/* The module's own interfaces (declared in NvInterfaces.h). */
// {73D74F7F-641B-4E3D-A6A8-20658EECFA97}
NV_GUID_CONSTANT(IID_INvFilter, 0x73D74F7F, 0x641B, 0x4E3D, 0xA6, 0xA8, 0x20, 0x65, 0x8E, 0xEC, 0xFA, 0x97);
// {3574D267-A898-4CB1-B0EF-B5AEB02686E9}
NV_GUID_CONSTANT(IID_INvSummaryFilter, 0x3574D267, 0xA898, 0x4CB1, 0xB0, 0xEF, 0xB5, 0xAE, 0xB0, 0x26, 0x86, 0xE9);
// {535152EA-80B8-48F7-BC61-575B03B952F0}
NV_GUID_CONSTANT(IID_INvFileSource, 0x535152EA, 0x80B8, 0x48F7, 0xBC, 0x61, 0x57, 0x5B, 0x03, 0xB9, 0x52, 0xF0);
// {57156EFB-7D57-4193-98EE-1007D0590B84}
NV_GUID_CONSTANT(IID_IEpochFileWriter, 0x57156EFB, 0x7D57, 0x4193, 0x98, 0xEE, 0x10, 0x07, 0xD0, 0x59, 0x0B, 0x84);

#endif /* NV_FILTERS_NVGUIDS_H */
