/*
 * Turns a LossCause into fixed English text. The switch has no default, so a value outside the
 * listed causes reaches the final return and gives the same empty string as None.
 */
#include "system_link.h"

namespace tavoro::link {

const char* lossCauseText(LossCause cause) {
    switch (cause) {
        case LossCause::None: return "";
        case LossCause::PeerClosed: return "the reader closed the connection";
        case LossCause::PeerReset: return "the connection was reset or broke";
        case LossCause::DeviceGone: return "the serial device hung up or went away";
        case LossCause::ReadFailed: return "a read from the link failed";
        case LossCause::WriteFailed: return "a write to the link failed";
        case LossCause::SetUpFailed: return "the serial port opened but could not be set up";
    }
    return "";
}

}  // namespace tavoro::link
