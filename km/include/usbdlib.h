// Helpers for building URBs and walking configuration descriptors.
#pragma once
#include "usb.h"
#include "wdm.h"

// Ties a descriptor to the matching entry in a select-configuration URB. An array of these ends
// with an element whose InterfaceDescriptor is NULL, so allocate one more than the number of
// interfaces.
typedef struct _USBD_INTERFACE_LIST_ENTRY {
  PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
  PUSBD_INTERFACE_INFORMATION Interface;
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

// The do/while(0) wrapper makes the macro a single statement, usable in an unbraced if/else. urb
// is evaluated once per assignment, so pass a plain pointer without side effects. length is the
// size of the URB, while transferBufferLength is the size of the data. Other fields keep their old
// content, so zero a fresh URB first.
#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipeHandle, transferBuffer, transferBufferMDL,   \
                                               transferBufferLength, transferFlags, link)                    \
  do {                                                                                                       \
    (urb)->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;                                     \
    (urb)->UrbHeader.Length = (length);                                                                      \
    (urb)->UrbBulkOrInterruptTransfer.PipeHandle = (pipeHandle);                                             \
    (urb)->UrbBulkOrInterruptTransfer.TransferBufferLength = (transferBufferLength);                         \
    (urb)->UrbBulkOrInterruptTransfer.TransferBufferMDL = (transferBufferMDL);                               \
    (urb)->UrbBulkOrInterruptTransfer.TransferBuffer = (transferBuffer);                                     \
    (urb)->UrbBulkOrInterruptTransfer.TransferFlags = (transferFlags);                                       \
    (urb)->UrbBulkOrInterruptTransfer.UrbLink = (link);                                                      \
  } while (0)

// Addresses the device itself; descriptors of an interface or endpoint need a different Function
// code. Index and LanguageId matter for string descriptors and are normally 0 for the device
// descriptor.
#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex, languageId, transferBuffer, \
                                     transferBufferMDL, transferBufferLength, link)                           \
  do {                                                                                                         \
    (urb)->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;                                       \
    (urb)->UrbHeader.Length = (length);                                                                        \
    (urb)->UrbControlDescriptorRequest.TransferBufferLength = (transferBufferLength);                           \
    (urb)->UrbControlDescriptorRequest.TransferBufferMDL = (transferBufferMDL);                                 \
    (urb)->UrbControlDescriptorRequest.TransferBuffer = (transferBuffer);                                       \
    (urb)->UrbControlDescriptorRequest.DescriptorType = (descriptorType);                                       \
    (urb)->UrbControlDescriptorRequest.Index = (descriptorIndex);                                               \
    (urb)->UrbControlDescriptorRequest.LanguageId = (languageId);                                               \
    (urb)->UrbControlDescriptorRequest.UrbLink = (link);                                                        \
  } while (0)

// cmd supplies the Function code, so the macro also builds class requests. The data direction is
// not derived from it: the caller has to put USBD_TRANSFER_DIRECTION_IN into transferFlags for a
// read.
#define UsbBuildVendorRequest(urb, cmd, length, transferFlags, reservedbits, request, value, index,            \
                              transferBuffer, transferBufferMDL, transferBufferLength, link)                   \
  do {                                                                                                          \
    (urb)->UrbHeader.Function = (cmd);                                                                          \
    (urb)->UrbHeader.Length = (length);                                                                         \
    (urb)->UrbControlVendorClassRequest.TransferBufferLength = (transferBufferLength);                           \
    (urb)->UrbControlVendorClassRequest.TransferBufferMDL = (transferBufferMDL);                                 \
    (urb)->UrbControlVendorClassRequest.TransferBuffer = (transferBuffer);                                       \
    (urb)->UrbControlVendorClassRequest.RequestTypeReservedBits = (reservedbits);                                \
    (urb)->UrbControlVendorClassRequest.Request = (request);                                                     \
    (urb)->UrbControlVendorClassRequest.Value = (value);                                                         \
    (urb)->UrbControlVendorClassRequest.Index = (index);                                                         \
    (urb)->UrbControlVendorClassRequest.TransferFlags = (transferFlags);                                         \
    (urb)->UrbControlVendorClassRequest.UrbLink = (link);                                                        \
  } while (0)

// Fills only the header and the descriptor pointer. The interface entries have to be written
// separately, and length must cover them all, as computed by
// GET_SELECT_CONFIGURATION_REQUEST_SIZE.
#define UsbBuildSelectConfigurationRequest(urb, length, configurationDescriptor) \
  do {                                                                           \
    (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;               \
    (urb)->UrbHeader.Length = (length);                                          \
    (urb)->UrbSelectConfiguration.ConfigurationDescriptor = (configurationDescriptor); \
  } while (0)

// In USBD_ParseConfigurationDescriptorEx a criterion of -1 matches any value, and NULL is returned
// when nothing matches. To continue a search, pass a StartPosition behind the interface found
// last, or the same one is found again.
EXTERN_C_START
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol);
// Steps from descriptor to descriptor by the length byte each begins with, staying within
// TotalLength, and returns NULL if the type is not found. StartPosition must be the start of a
// descriptor inside the buffer, or the steps go out of line.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType);
// Allocates one URB large enough for the listed interfaces and their pipes, and stores the address
// of each entry in the list's Interface field. It returns NULL on failure. The caller owns the URB
// and frees it with ExFreePool; the Interface pointers lead into it and end with it.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList);
VOID USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation);
EXTERN_C_END
