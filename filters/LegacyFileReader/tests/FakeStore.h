// The study that the tests' fake data store (FakeStore.cpp) holds, shared by
// the store and the tests that read it.
//
// Names of the calls NV_FAKESTORE_FAIL can fail: "IClassFactory::CreateInstance",
// "QueryInterface(INvDataStore)", "INvDataStore::OpenDataStore",
// "INvDataStore::CreateDataClass(<interface>)" for INvChannelDirectory,
// INvChannelBoxDir, INvStoreHeader and INvChanTimerDir,
// "INvDataStore::CloseDataStore", "INvChannelBoxDir::EnumChannelBoxes",
// "INvChannelBox::get_BoxType", "INvChannelDirectory::get_StartMTime",
// "INvChannelDirectory::EnumAllChannels", "INvStoreHeader::get_StudyTimeZoneInfo",
// "INvChannel::get_ChannelType", "INvWaveChannel::get_WaveType",
// "INvWaveChannel::get_SamplingFreq", "INvChannelDescription::get_Label",
// "IReadNvLegacyChannel::EnumMTimeRanges", "IReadNvLegacyChannel::SeekToReadStamp",
// "IReadNvLegacyChannel::ReadStampedValues", "INvChanTimerDir::EnumChanTimers",
// "INvLegacyChanTimeConverter::MTimeToSamplestamp",
// "INvLegacyChanTimeConverter::SamplestampToCTime", the enumerators'
// "<enumerator>::Next" and "<enumerator>::Reset", and the queries
// "QueryInterface(<interface>)" of a channel (INvWaveChannel,
// IReadNvLegacyChannel, INvChannelDescription, INvPointChannel,
// IReadNvPointChannel) and of a timer (INvLegacyChanTimeConverter).
#pragma once

#include <windows.h>

// 1 January 2024 00:00 UTC as MTime.
inline constexpr LONGLONG kFakeStartMTime = 133485408000000000LL;
inline constexpr double kFakeRate = 100.0;
inline constexpr LONG kFakeStamps = 250;

// {727D10C0-EB04-11D3-88BB-00105AA89390}
inline constexpr GUID kFakeEegType = {0x727D10C0, 0xEB04, 0x11D3, {0x88, 0xBB, 0x00, 0x10, 0x5A, 0xA8, 0x93, 0x90}};
// {8546FD95-A82C-41FE-BD52-136222C2AE00}
inline constexpr GUID kFakeO2Type = {0x8546FD95, 0xA82C, 0x41FE, {0xBD, 0x52, 0x13, 0x62, 0x22, 0xC2, 0xAE, 0x00}};
// A wave type the reader does not stream.
inline constexpr GUID kFakeOddType = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
inline constexpr GUID kFakeBoxType = {0xB0B0B0B0, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};

// The study's zone: one hour east of UTC, no daylight saving.
inline TIME_ZONE_INFORMATION FakeStudyTimeZone()
{
    TIME_ZONE_INFORMATION zone{};
    zone.Bias = -60;
    return zone;
}
