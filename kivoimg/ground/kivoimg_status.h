// kivoimg's two families of status, each a type of its own, so that one can be
// neither returned, compared nor stored as the other: the status a step ends
// with (the run's exit status), and the code a call into the signing tool's
// modules returns.
#ifndef KIVOIMG_STATUS_H
#define KIVOIMG_STATUS_H

#include <cstdint>

// How a kivoimg step ended; the run exits with the status of its last step.
// Every kivoimg function that can fail returns one, after printing its message.
enum class KivoExit : int {
    OK = 0,
    INVALID = 1,  // a signature that does not verify
    ERROR = 2,    // usage errors; unreadable, missing or malformed input
};

constexpr KivoExit KIVOIMG_OK = KivoExit::OK;
constexpr KivoExit KIVOIMG_INVALID = KivoExit::INVALID;
constexpr KivoExit KIVOIMG_ERROR = KivoExit::ERROR;

// The number the process exits with (and the error document's exit member).
// Only main turns the run's status into one.
constexpr int iExitNumber(KivoExit status)
{
    return static_cast<int>(status);
}

// What one of the signing tool's modules returned: 0, or the negative code of
// the step that failed. Held in this type from the call on, so that it is never
// taken for an exit status.
enum class KivoCoreCode : std::int32_t {
    OK = 0,
};

// The code a module's call returned, as the companion holds it.
constexpr KivoCoreCode tCoreCode(std::int32_t code)
{
    return static_cast<KivoCoreCode>(code);
}

constexpr bool bCoreOk(KivoCoreCode code)
{
    return code == KivoCoreCode::OK;
}

// The module's number, for a message that quotes it.
constexpr std::int32_t i4CoreNumber(KivoCoreCode code)
{
    return static_cast<std::int32_t>(code);
}

#endif
