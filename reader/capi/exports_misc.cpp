// The items without behaviour, the diagnostics and the version exports.
#include "tavoro.h"

#include <new>

#include "reader/link/call_detail.h"
#include "reader/link/transaction.h"
#include "tavoro_version.h"

#if defined(_WIN32)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif

CTavoro::CTavoro() {}
CTavoro& CTavoro::operator=(const CTavoro&) { return *this; }

#if defined(_WIN32) && defined(__i386__)
// The constructor under its MSVC name: MSVC-built callers take the object from
// the constructor's result (EAX), which the GCC constructor leaves undefined.
extern "C" CTavoro* __attribute__((thiscall)) TavoroConstructForMsvcHosts(CTavoro* self) {
    return new (self) CTavoro;
}
#endif

int fnTavoro(void) { return 42; }
int nTavoro = 0;

// The detail reaches hosts as the header's numbers: the internal names must
// stay those numbers.
namespace {
using tavoro::Refusal;
using tavoro::TransactionResult;
constexpr bool same(TransactionResult inside, int published) { return static_cast<int>(inside) == published; }
constexpr bool same(Refusal inside, int published) { return static_cast<int>(inside) == published; }
static_assert(same(TransactionResult::Ok, TAVORO_RESULT_OK));
static_assert(same(TransactionResult::WriteFailed, TAVORO_RESULT_WRITE_FAILED));
static_assert(same(TransactionResult::NoReply, TAVORO_RESULT_NO_REPLY));
static_assert(same(TransactionResult::NoValidFrame, TAVORO_RESULT_NO_VALID_FRAME));
static_assert(same(TransactionResult::WrongReplyCode, TAVORO_RESULT_WRONG_REPLY_CODE));
static_assert(same(TransactionResult::RequestTooLong, TAVORO_RESULT_REQUEST_TOO_LONG));
static_assert(same(TransactionResult::ReplyTooLong, TAVORO_RESULT_REPLY_TOO_LONG));
static_assert(same(Refusal::None, TAVORO_REFUSAL_NONE));
static_assert(same(Refusal::Transaction, TAVORO_REFUSAL_TRANSACTION));
static_assert(same(Refusal::ReplyTest, TAVORO_REFUSAL_REPLY_TEST));
static_assert(same(Refusal::ReplyTooShort, TAVORO_REFUSAL_REPLY_TOO_SHORT));
static_assert(same(Refusal::ReplyInconsistent, TAVORO_REFUSAL_REPLY_INCONSISTENT));
static_assert(same(Refusal::RequestTooLong, TAVORO_REFUSAL_REQUEST_TOO_LONG));
static_assert(same(Refusal::ArgumentInvalid, TAVORO_REFUSAL_ARGUMENT_INVALID));
static_assert(same(Refusal::WorkerFailed, TAVORO_REFUSAL_WORKER_FAILED));
static_assert(same(Refusal::NotAcknowledged, TAVORO_REFUSAL_NOT_ACKNOWLEDGED));
static_assert(same(Refusal::LinkLost, TAVORO_REFUSAL_LINK_LOST));
}  // namespace

extern "C" const char* TAVORO_CALL TavoroGetLibraryVersion(void) { return TAVORO_VERSION_TEXT; }

extern "C" void TAVORO_CALL TavoroGetLastCallDetail(TavoroCallDetail* out) {
    if (out == nullptr) return;
    const tavoro::CallDetail& detail = tavoro::lastCallDetail();
    out->command = detail.command;
    out->result = detail.result;
    out->refusal = static_cast<int32_t>(detail.refusal);
    out->replyCode = detail.replyCode;
    out->replyLength = detail.replyLength;
    out->status = detail.status;
    out->accessError = detail.accessError;
    out->bytesReceived = detail.bytesReceived;
    out->polls = detail.polls;
}

extern "C" int32_t TAVORO_CALL TavoroGetLastOsError(void) { return tavoro::lastCallDetail().osError; }

extern "C" const char* TAVORO_CALL TavoroGetLastCallReason(void) {
    return tavoro::lastCallDetail().reason;
}
