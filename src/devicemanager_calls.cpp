// How one operation reaches the connected key and reports its outcome to the
// scene: the one place that checks for a key and holds its handle.
#include "devicemanager.h"

bool DeviceManager::callOnKey(const HandleCall& call, uint32_t& result)
{
    OperationScope operation(*this);
    if (operation.handle() == nullptr) {
        reportNotConnected();
        return false;
    }
    result = call(operation.handle());
    return true;
}

bool DeviceManager::reportOutcome(uint32_t result, const QString& success, const FailureText& failure)
{
    if (result == KY_FIDO_OK) {
        if (!success.isEmpty())
            emit functionCalled(success, true);
        return true;
    }
    if (failure)
        emit functionCalled(failure(result), false);
    return false;
}

bool DeviceManager::runReported(const HandleCall& call, const QString& success, const FailureText& failure)
{
    uint32_t result;
    return callOnKey(call, result) && reportOutcome(result, success, failure);
}

DeviceManager::FailureText DeviceManager::codeTextAfter(const QString& prefix)
{
    return [prefix](uint32_t result) { return prefix + parseErrMsg(result); };
}

DeviceManager::FailureText DeviceManager::fixedText(const QString& text)
{
    return [text](uint32_t) { return text; };
}
