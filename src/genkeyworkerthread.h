// Worker thread of a PIV key generation: generates the key, certificate or
// request off the GUI thread.
#pragma once

#include "textworkerthread.h"

class GenkeyWorkerThread : public TextWorkerThread
{
    Q_OBJECT
public:
    using TextWorkerThread::TextWorkerThread;
    ~GenkeyWorkerThread() override;

    void setParams(int type, int slot, int algType, QString dn, QString endData, int nBioPolicy, int nPinPolicy,
                   QString pin);

protected:
    const char* workerName() const override { return "GenkeyWorkerThread"; }
    const char* operationName() const override { return "pivGenKey"; }
    QString invokeOperation(bool& invoked) override;

private:
    QString m_dn;
    QString m_endData;
    int m_slot = 0;
    int m_algType = 0;
    int m_type = 0;
    int m_bioPolicy = -1;
    int m_pinPolicy = -1;
    QString m_pin; // the PIN or fingerprint session data: wiped once no one else holds it
};
