/*
 * Turns the status and error numbers of a device-server reply into fixed log texts. An error
 * number has no meaning without its status: 5 is "No such device" under status 5 but "I/O error"
 * under status 3.
 */
#include "varastatus.h"

const char *statusName(int status)
{
    switch (status) {
    case 0: return "OK";
    case 1: return "Pending";
    case 2: return "Abort Pipe";
    case 3: return "System Error";
    case 4: return "Device Removed";
    case 5: return "Internal Error";
    // VaraStatusCompressed (6) has no text of its own and ends up here too.
    default: return "Unknown";
    }
}

const char *errorName(int status, int error)
{
    if (status == 5) {
        switch (error) {
        case 0: return "";
        case 1: return "Generic error";
        case 2: return "Internal error";
        case 3: return "Not supported";
        case 4: return "Unrecoverable error";
        case 5: return "No such device";
        case 6: return "Device busy";
        case 7: return "Device closed";
        case 8: return "Can't submit URB";
        case 9: return "URB failed";
        case 12: return "Not Allowed";
        default: return "Unknown";
        }
    }
    if (status == 3) {
        // The device server passes its system's errno values on.
        switch (error) {
        case 0: return "";
        case 1: return "Operation not permitted";
        case 2: return "No such file or directory";
        case 5: return "I/O error";
        case 16: return "Device busy";
        case 19: return "No such device";
        case 22: return "Invalid argument";
        case 32: return "Broken pipe";
        default: return "Unknown";
        }
    }
    // Under other statuses the error number is ignored: errorName(4, 19) gives an empty text, not
    // "No such device".
    return "";
}
