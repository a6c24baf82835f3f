// Platform pieces the kernel reaches: the file system behind drive letters, UEFI variables, WMI blocks.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "Types.h"

namespace kmhost {

// A host directory stands for a drive: "\??\C:\dir\file" and "\SystemRoot\..." (= C:\Windows) map below it.
void SetDriveRoot(char letter, const std::string& hostDirectory);
std::optional<std::string> HostPathOf(const std::string& kernelPath);

// UEFI variables read with ExGetFirmwareEnvironmentVariable.
void SetFirmwareVariable(const std::string& name, const GUID& vendor, const Bytes& value, ULONG attributes = 7);
void DeleteFirmwareVariable(const std::string& name, const GUID& vendor);

// WMI data blocks for IoWMIOpenBlock/QueryAllData/ExecuteMethod and the notification callbacks.
struct WmiBlock {
  std::function<NTSTATUS(Bytes& wnodeAllData)> queryAll;  // fills a complete WNODE_ALL_DATA
  std::function<NTSTATUS(ULONG methodId, const Bytes& in, Bytes& out)> execute;
  // What a size probe (a query without a buffer) answers; the default asks for the size.
  NTSTATUS probeStatus = STATUS_BUFFER_TOO_SMALL;
};
void SetWmiBlock(const GUID& guid, WmiBlock block);
void RemoveWmiBlock(const GUID& guid);
// Delivers a WNODE to every IoWMISetNotificationCallback registration of the block, on a PASSIVE thread.
void FireWmiEvent(const GUID& guid, const Bytes& wnode);
// How many opened objects of the block have a notification callback set.
int WmiListeners(const GUID& guid);

// Routines MmGetSystemRoutineAddress finds (by default: "IoSetDeviceInterfacePropertyData").
void SetSystemRoutineAvailable(const std::string& name, bool available);

}  // namespace kmhost
