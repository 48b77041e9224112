#include "default_session_call.h"

#include "reader/support/never_destroyed.h"

namespace tavoro {

ReaderSession& defaultSession() {
    static NeverDestroyed<ReaderSession> session;
    return session.get();
}

}  // namespace tavoro
