// Opens the main window with the fake DeviceManager, walks every page and
// dialog of the scene and writes one PNG of the window for each into the
// folder given as the first argument; a second argument WIDTHxHEIGHT sizes
// the window (720x600 without it). --part=NAME takes the pictures of one
// part of the walk only (see kParts), so that the parts can run side by side.
// Exits non-zero when a QML document logged a warning, an object is missing,
// or a picture is blank.
#include <QDir>
#include <QElapsedTimer>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QVariantMap>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "FakeDeviceManager.h"
#include "FakeThreadManagers.h"
#include "QmlLogWatch.h"

namespace {

// One step of the walk. The name serves three ends: it is the file name of the picture without
// ".png", the key that kParts and indexOf() look up, and the text of error messages, so renaming a
// step means renaming it in kParts too. The action changes the scene and returns false when it
// could not. Actions hold references to the Walker, so a list of shots must not outlive it.
struct Shot {
    const char* name;
    std::function<bool()> action;
};

// A part of the walk: its pictures run from the shot named first to the one
// named last. The steps named in setUp run before, without pictures, to
// bring the scene into the state that the walk leaves at the part's start.
struct Part {
    const char* name;
    const char* first;
    // Inclusive: walk() still takes this picture. The next part in kParts has to start with the
    // step right after it.
    const char* last;
    // Run in the order given, which has to follow the walk, since a later step undoes what an
    // earlier one set: 25 sends pivDeviceChanged(false) after 03 sent true. A name that no step
    // has ends the run as failed before the first picture.
    std::vector<const char*> setUp;
};

// Together the parts take every picture of the walk once.
const std::vector<Part> kParts = {
    {"home", "01-home-no-device", "26-home-card", {}},
    {"fido-otp", "27-fido-settings", "53-otp-reset",
     {"02-home-device", "03-home-piv", "25-home-unknown-model", "26-home-card"}},
    {"piv", "54-certificates-empty", "81-piv-import-refused",
     {"02-home-device", "03-home-piv", "25-home-unknown-model", "26-home-card", "52-otp-protection-change"}},
};

// Keeps the event loop turning for at least this many milliseconds, so that timers, animations and
// queued signals go on. Sleeping instead would freeze the scene and leave a closing dialog where
// it was. Zero returns at once.
void settle(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// A picture of one colour only means nothing was drawn.
bool isBlank(const QImage& image)
{
    // A grab that failed gives a null image, which has no pixel to compare with, so this test has
    // to come before the first pixel is read.
    if (image.isNull())
        return true;
    // The top left pixel is the reference, and one sample that differs settles the matter, so a
    // picture with content usually ends the loops early.
    const QRgb first = image.pixel(0, 0);
    // Looks at every second pixel of every second row, a quarter of the picture: 360 x 300 =
    // 108000 samples for an image of 720x600. A mark that lies on odd rows or columns only goes
    // unnoticed.
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            if (image.pixel(x, y) != first)
                return false;
    return true;
}

// The device that the walk connects in step 02. The map is built anew on each call, so steps 25,
// 26 and 52 can change a few keys of their copy without affecting one another. Changing a value
// here changes the scene of many later pictures.
QVariantMap demoDeviceInfo()
{
    QVariantMap fido{{"pinFlag", 1}, {"locked", 0}, {"alwaysUv", 0},
                     {"maxRetry", 8}, {"leftRetry", 8}, {"fidoType", 1}};
    QVariantMap otp{{"autoEnter", 0}, {"hasConfig", 0}, {"forceVerify", 0}, {"longPress", 0},
                    {"pinAlg", 0}, {"pinRetry", 5}, {"pinLen", 0}, {"pinMaxRetry", 5}};
    return QVariantMap{{"tokenType", 2}, {"supportChannel", 0x07}, {"vid", 0x1d50}, {"pid", 0x4b31},
                       {"devName", "Norvex Key"}, {"devSn", "ND134A0012345"},
                       {"enableFido", 1}, {"enableOTP", 1}, {"enableCCID", 0x81}, {"enableFP", 0},
                       {"cosVersion", 0x030400}, {"enablePIV", 1}, {"enableNFC", 1},
                       {"fidoInfo", fido}, {"fidoId", "3b1f7c52-90aa-4e0d-8c2f-5d17e6a94b08"},
                       {"enablePasskey", true}, {"otpInfo", otp}, {"useNumeric", 0},
                       {"isAdmin", true}};
}

// One entry of the list that enumCredential answers with in step 33. The user id is the same for
// each entry; only the relying party, the names and the credential id vary.
QVariantMap credential(const char* rp, const char* user, const char* display, const char* id)
{
    return QVariantMap{{"rpid", rp}, {"orgUserId", "75736572"}, {"orgUserName", user},
                       {"orgUserDisplayName", display}, {"credentialId", id}};
}

// One entry of the readAccounts answer. needTouch is not passed in but follows from the code: an
// account with a code such as "492039" needs no touch, one with an empty code does. The number of
// digits is fixed at 6, whatever the length of the code given.
QVariantMap otpAccount(const char* name, const char* issuer, const char* otp, int step, int type)
{
    return QVariantMap{{"custName", name}, {"issuer", issuer}, {"otp", otp}, {"step", step},
                       {"type", type}, {"digits", 6}, {"needTouch", QString(otp).isEmpty()}, {"max", 32}};
}

// One slot of the certificate answers. Certificate and key are told apart by the two arguments: a
// subject brings issuer and dates, an algorithm sets hasKey. With "CN=Alice Archer,O=example.org"
// and "RSA2048" the slot has both, with only one of the two filled it shows a certificate without
// a key or a key without a certificate.
QVariantMap certInfo(const char* subject, const char* alg = "")
{
    // Both arguments are read through the pointer to test for an empty string, so neither may be
    // null.
    const bool hasCert = *subject != 0;
    return QVariantMap{{"begin", hasCert ? "20250101000000" : ""}, {"end", hasCert ? "20350101000000" : ""},
                       {"issuer", hasCert ? "CN=Example CA" : ""}, {"subject", subject}, {"keyid", "9a"},
                       {"hasKey", *alg != 0}, {"algType", alg}};
}

// The hands of the walk: the steps reach the scene through it, and it takes the pictures and
// remembers whether something went wrong. Problems do not stop it; they go to stderr and set a
// flag that main() turns into the exit code. It owns neither the window nor the device, so the
// engine that holds them has to live longer.
class Walker {
public:
    Walker(QQmlApplicationEngine& engine, QQuickWindow* window, FakeDeviceManager* device,
           const QString& folder)
        : m_engine(engine), m_window(window), m_device(device), m_folder(folder) {}

    // Looks through the window's QObject descendants, at any depth. A missing object marks the
    // whole run as failed right here, so steps may ignore the result of closeNamed() or setOn()
    // without hiding a renamed or removed object. Callers still have to cope with the null that is
    // returned.
    QObject* find(const char* objectName)
    {
        QObject* object = m_window->findChild<QObject*>(QString::fromLatin1(objectName));
        if (!object)
            fail(QString("no object named %1").arg(objectName));
        return object;
    }

    // Invokes a method, slot or signal without arguments by name. A null object gives false, so
    // the result of find() or of a property lookup can be passed straight in. True only says that
    // the method exists and was invoked, not that a dialog really appeared; the picture has to
    // show that.
    bool call(QObject* object, const char* method)
    {
        return object && QMetaObject::invokeMethod(object, method);
    }

    bool openNamed(const char* objectName) { return call(find(objectName), "open"); }
    bool closeNamed(const char* objectName) { return call(find(objectName), "close"); }

    // setProperty() returns true only for a property the window declares, so a renamed currentPage
    // makes the step fail instead of passing silently.
    bool setPage(const char* page)
    {
        return m_window->setProperty("currentPage", QString::fromLatin1(page));
    }

    // Creates a dialog document over the window and opens it.
    bool openDocument(const char* url)
    {
        // The component is needed only to create the object and goes away on return; the dialog
        // lives on. The documents come from qrc, so the component is loaded by the time create()
        // runs.
        QQmlComponent component(&m_engine, QUrl(QString::fromLatin1(url)));
        QObject* dialog = component.create();
        if (!dialog) {
            // errorString() carries the reason, such as a syntax error or a missing type, which
            // the null object alone would not tell.
            fail(QString("cannot create %1: %2").arg(url, component.errorString()));
            return false;
        }
        // The QObject parent ties the dialog's lifetime to the window and brings the dialog's
        // children within reach of find(). It is not the visual parent, which is set separately
        // below.
        dialog->setParent(m_window);
        // As a dialog the window makes: one that ends itself on close may.
        QQmlEngine::setObjectOwnership(dialog, QQmlEngine::JavaScriptOwnership);
        // A popup is shown in the window of its visual parent. An object created from C++ gets
        // none by itself, so it has to be set before open() is called.
        dialog->setProperty("parent", QVariant::fromValue(m_window->contentItem()));
        // Replaces the remembered dialog without closing it, so a step that follows another
        // openDocument() step calls dropTransient() first.
        m_transient = dialog;
        return call(dialog, "open");
    }

    // Closes and deletes the dialog that openDocument() made. Without one it does nothing, which
    // lets step 25 run as set-up of a part that never opened the calendar.
    void dropTransient()
    {
        if (m_transient) {
            call(m_transient, "close");
            // Leaves time for the closing transition before the object goes. A dialog that
            // destroys itself on close does so during this wait; the QPointer is then null and the
            // delete below has no effect.
            settle(350);
            delete m_transient;
            m_transient = nullptr;
        }
    }

    // Gives a scene object its state directly, without the user input that would lead there.
    // Returns false when the object is missing, has no such property or cannot take the value.
    bool setOn(const char* objectName, const char* property, const QVariant& value)
    {
        QObject* object = find(objectName);
        return object && object->setProperty(property, value);
    }

    // Leaves the current page first, so the next one is pushed on the home page.
    bool showPage(const char* page)
    {
        // The detour also makes it possible to show the page that is already open, as steps 36 and
        // 52 do: assigning the same value to currentPage would be no change, and the page would
        // keep the answers it had read before.
        setPage("welcome");
        // Lets the window act on the change to "welcome" before the next one arrives, so that the
        // two are not seen as one.
        settle(100);
        return setPage(page);
    }

    // Emits the button's clicked signal itself; no mouse event is sent. The handler thus runs
    // wherever the button lies and whatever covers it.
    bool clickMenu(const char* buttonName)
    {
        return call(find(buttonName), "clicked");
    }

    // Runs a step that only sets the scene up: no picture.
    void prepare(const Shot& shot)
    {
        // A failure is recorded but the set-up goes on, as the walk does. Only a step that does
        // not exist stops the run, and walk() checks that.
        if (!shot.action())
            fail(QString("step %1 could not be carried out").arg(shot.name));
        settleScene();
    }

    // Lets the scene come to rest after a step: done once a frame drawn
    // after it has been followed by a still spell, or after the longest wait
    // (a busy indicator never rests).
    void settleScene()
    {
        constexpr int kStillMs = 200;
        constexpr int kLongestMs = 700;
        int frames = 0;
        QElapsedTimer sinceFrame;
        sinceFrame.start();
        // With a threaded render loop frameSwapped is emitted on the render thread. The window as
        // context object and the queued connection move the lambda to the window's thread, so the
        // counter and the timer are touched by one thread only and need no lock.
        const QMetaObject::Connection drawn = QObject::connect(
            m_window, &QQuickWindow::frameSwapped, m_window,
            [&] {
                ++frames;
                sinceFrame.restart();
            },
            Qt::QueuedConnection);
        // Asks for a frame even when the step changed nothing visible. Without it the count could
        // stay at zero and such a step would use up the longest wait.
        m_window->update();
        QElapsedTimer total;
        total.start();
        // An animation whose last frame comes 150 ms after the step ends the wait at about 350 ms.
        // If frames keep coming less than 200 ms apart, or none comes, the wait ends at 700 ms.
        // The test for a frame keeps a slow first frame from passing as a scene at rest.
        while (total.elapsed() < kLongestMs && !(frames > 0 && sinceFrame.elapsed() >= kStillMs))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // The lambda writes to local variables of this call, so the connection must not remain
        // after the return.
        QObject::disconnect(drawn);
    }

    // Waits for the scene to rest, grabs the window and writes the picture. Since the wait is in
    // here, an action needs its own settle() only between two changes within one step.
    void take(const char* name)
    {
        settleScene();
        const QImage image = m_window->grabWindow();
        // A blank picture is reported but not written, so a file of that name from an earlier run
        // stays in the folder.
        if (isBlank(image)) {
            fail(QString("%1 is blank").arg(name));
            return;
        }
        // Step "07b-menu-piv-unblock" becomes 07b-menu-piv-unblock.png. The suffix also tells
        // QImage which format to write, and an existing file of that name is replaced.
        const QString path = QDir(m_folder).filePath(QString::fromLatin1(name) + ".png");
        if (!image.save(path))
            fail(QString("cannot write %1").arg(path));
        else
            std::printf("wrote %s\n", qPrintable(path));
    }

    // The flag is only ever set, never cleared: one problem is enough for a non-zero exit, however
    // many pictures succeed after it.
    void fail(const QString& why)
    {
        std::fprintf(stderr, "screenshots: %s\n", qPrintable(why));
        m_failed = true;
    }

    bool failed() const { return m_failed; }
    FakeDeviceManager* device() const { return m_device; }
    QQuickWindow* window() const { return m_window; }
    QObject* transient() const { return m_transient; }

private:
    QQmlApplicationEngine& m_engine;
    QQuickWindow* m_window;
    FakeDeviceManager* m_device;
    QString m_folder;
    // Turns null by itself when the dialog is destroyed from QML, so neither dropTransient() nor a
    // step that uses transient() meets a dangling pointer.
    QPointer<QObject> m_transient;
    bool m_failed = false;
};

// Builds the list without running any step. The order is part of the meaning: a step starts from
// the scene its predecessor left, and most begin by closing what the one before opened. A step
// that is inserted, moved or removed therefore affects the closing calls of its neighbours, and
// the first and last names in kParts if it stands at the edge of a part.
std::vector<Shot> shots(Walker& w)
{
    FakeDeviceManager* dm = w.device();
    auto closeMenus = [&w] {
        // Menus that are not open are included, as closing them has no effect; the steps thus need
        // not know which menu was used last. The submenu unblockMenu is not in this list, so step
        // 08 closes it by name.
        for (const char* name : {"fileMenu", "otpMenu", "fidoMenu", "pivMenu", "aboutMenu"})
            w.closeNamed(name);
        return true;
    };
    return {
        {"01-home-no-device", [] { return true; }},
        {"02-home-device", [dm] {
             // The answers are set before deviceConnected is emitted. Handlers connected in the
             // same thread run within the emit, and what they ask the device has to be ready by
             // then.
             dm->fakeSetResult("enableAppletSet", true);
             dm->fakeSetResult("getAppletState", QVariantMap{{"ret", true}, {"enablePivNFC", true},
                                                             {"enablePGPNFC", true}, {"enablePivUSB", true},
                                                             {"enablePGPUSB", true}});
             dm->fakeSetResult("otpGetPinInfo", QVariantMap{{"ret", true}, {"pinLen", 0}});
             dm->fakeSetConnected(true);
             emit dm->deviceConnected(demoDeviceInfo());
             return true;
         }},
        {"03-home-piv", [dm] {
             emit dm->pivDeviceChanged(true);
             emit dm->pivDevInfoChanged(QVariantMap{{"user_default", false}, {"admin_default", true},
                                                    {"puk_default", true}, {"user_remaining", 3},
                                                    {"user_maxRetry", 3}, {"puk_remaining", 3},
                                                    {"puk_maxRetry", 3}});
             return true;
         }},
        {"04-menu-file", [&w] { return w.clickMenu("fileButton"); }},
        {"05-menu-otp", [&w, closeMenus] { closeMenus(); return w.clickMenu("otpButton"); }},
        {"06-menu-fido", [&w, closeMenus] { closeMenus(); return w.clickMenu("fidoButton"); }},
        {"07-menu-piv", [&w, closeMenus] { closeMenus(); return w.clickMenu("pivButton"); }},
        {"07b-menu-piv-unblock", [&w] { return w.call(w.find("unblockMenu"), "openBesideMenu"); }},
        {"08-menu-about", [&w, closeMenus] {
             w.closeNamed("unblockMenu");
             closeMenus();
             return w.clickMenu("aboutButton");
         }},
        {"09-about", [&w, closeMenus] { closeMenus(); return w.openNamed("aboutPopup"); }},
        {"10-toast-success", [&w, dm] {
             w.closeNamed("aboutPopup");
             emit dm->functionCalled("Successful operation", true);
             return true;
         }},
        {"11-toast-failure", [dm] {
             emit dm->functionCalled("Failed to set FIDO: Operation failed", false);
             return true;
         }},
        {"11b-toast-menu-open", [&w, dm] {
             // Message and menu are raised in the same step, so that one picture can hold both.
             emit dm->functionCalled("Failed to set FIDO: Operation failed", false);
             return w.clickMenu("fidoButton");
         }},
        {"12-settings", [&w, closeMenus] { closeMenus(); return w.setPage("deviceSettings"); }},
        {"13-settings-all-off", [&w] { return w.openNamed("allOffNotice"); }},
        {"14-verify-pin", [&w] {
             w.closeNamed("allOffNotice");
             w.setPage("welcome");
             return w.openNamed("verifyPinDialog");
         }},
        {"15-set-pin-first", [&w] { w.closeNamed("verifyPinDialog"); return w.openNamed("setPinFirstNotice"); }},
        {"16-pin-invalid", [&w] { w.closeNamed("setPinFirstNotice"); return w.openNamed("pinInvalidNotice"); }},
        {"17-admin-notice", [&w] { w.closeNamed("pinInvalidNotice"); return w.openNamed("adminNotice"); }},
        {"18-external-device", [&w] { w.closeNamed("adminNotice"); return w.openNamed("externalDeviceNotice"); }},
        {"19-otp-reset-confirm", [&w] { w.closeNamed("externalDeviceNotice"); return w.openNamed("otpResetConfirm"); }},
        {"20-piv-reset-confirm", [&w] { w.closeNamed("otpResetConfirm"); return w.openNamed("pivResetConfirm"); }},
        {"21-busy", [&w] {
             w.closeNamed("pivResetConfirm");
             // Stays set after the picture; the next step has to clear it. A busy indicator keeps
             // drawing, so settleScene() uses its full 700 ms here.
             return w.window()->setProperty("isLoading", true);
         }},
        {"21b-load-failure", [&w] {
             w.window()->setProperty("isLoading", false);
             // Functions written in QML without parameter types take QVariant, and invokeMethod()
             // matches argument types exactly. A plain QString argument would not find the
             // function.
             return QMetaObject::invokeMethod(w.window(), "openDialog",
                                              Q_ARG(QVariant, QStringLiteral("Views/NoSuchDialog.qml")),
                                              Q_ARG(QVariant, QVariant()));
         }},
        {"22-simple-notice", [&w] {
             w.window()->setProperty("isLoading", false);
             return w.openDocument("qrc:/Views/SimplePupup.qml");
         }},
        {"23-otp-verify-option", [&w] { w.dropTransient(); return w.openDocument("qrc:/Views/OTPVerifyOption.qml"); }},
        {"24-calendar", [&w] { w.dropTransient(); return w.openDocument("qrc:/ky/KyCalendar.qml"); }},
        {"25-home-unknown-model", [&w, dm] {
             w.dropTransient();
             // Takes back the pivDeviceChanged(true) of step 03. It stays that way until step 54
             // sends true again.
             emit dm->pivDeviceChanged(false);
             QVariantMap info = demoDeviceInfo();
             info["devSn"] = "ZZ999000001";
             info["fidoId"] = "00000000-0000-0000-0000-000000000000";
             emit dm->deviceConnected(info);
             return true;
         }},
        {"26-home-card", [dm] {
             // Starts from the demo device again, so the fidoId that step 25 replaced is back and
             // only serial number and name differ.
             QVariantMap info = demoDeviceInfo();
             info["devSn"] = "CD134B7700001";
             info["devName"] = "Norvex Card";
             emit dm->deviceConnected(info);
             return true;
         }},
        {"27-fido-settings", [&w] { return w.showPage("fidoSettings"); }},
        {"28-fido-change-pin", [&w] { return w.openNamed("fidoPinDialog"); }},
        {"29-fido-pin-mismatch", [&w] {
             QObject* dialog = w.find("fidoPinDialog");
             // Searched inside the dialog that step 28 left open, so that an object of the same
             // name elsewhere in the window is not picked. This search reports nothing itself; the
             // false returned for a missing object makes walk() name the step.
             QObject* status = dialog ? dialog->findChild<QObject*>("statusText") : nullptr;
             return status && status->setProperty("text", "The PIN and the confirmation do not match");
         }},
        {"30-fido-set-pin-first", [&w] { w.closeNamed("fidoPinDialog"); return w.openNamed("setPinNotice"); }},
        {"31-fido-reset-confirm", [&w] { w.closeNamed("setPinNotice"); return w.openNamed("fidoResetConfirm"); }},
        {"32-fido-reset", [&w] { w.closeNamed("fidoResetConfirm"); return w.openNamed("resetFidoPopup"); }},
        {"33-passkeys", [&w, dm] {
             w.closeNamed("resetFidoPopup");
             // Has to be in place before showPage(), as the page is to find it when it loads. The
             // count is kept equal to the number of entries by hand.
             dm->fakeSetResult("enumCredential", QVariantMap{{"count", 3}, {"remain", 22}, {"credential", QVariantList{
                 credential("example.org", "alice", "Alice Archer", "A1B2C3D4"),
                 credential("login.example.net", "alice.a", "Alice", "0F0E0D0C"),
                 credential("shop.example.com", "a.archer@example.com", "Alice A.", "99887766")}}});
             return w.showPage("passkeyManagement");
         }},
        {"34-passkey-detail", [&w] {
             // The detail dialog gets its item directly, not from the list. Its keys (displayName,
             // userName, userId) are not those that credential() fills for the list.
             w.setOn("passkeyDetail", "item", QVariantMap{{"rpid", "example.org"}, {"displayName", "Alice Archer"},
                                                          {"userName", "alice"}, {"userId", "75736572"},
                                                          {"credentialId", "A1BA13C7DCAF8846544503BE9A28BE30"}});
             return w.openNamed("passkeyDetail");
         }},
        {"35-passkey-delete", [&w] { w.closeNamed("passkeyDetail"); return w.openNamed("deleteConfirm"); }},
        {"36-passkeys-empty", [&w, dm] {
             w.closeNamed("deleteConfirm");
             // The same page as in step 33 with another answer: the detour in showPage() makes it
             // load anew and read the empty list.
             dm->fakeSetResult("enumCredential", QVariantMap{{"count", 0}});
             return w.showPage("passkeyManagement");
         }},
        {"37-fingerprints", [&w, dm] {
             dm->fakeSetResult("fpEnum", QVariantMap{{"account", 2}, {"fpMap", QVariantList{
                 QVariantMap{{"index", 0}, {"alias", "Right thumb"}}, QVariantMap{{"index", 1}, {"alias", "Left index"}}}}});
             return w.showPage("fingerprintManagement");
         }},
        {"37b-fingerprints-loading", [&w] { return w.setOn("fingerprintManagement", "isLoading", true); }},
        {"38-fingerprint-enroll-confirm", [&w] {
             w.setOn("fingerprintManagement", "isLoading", false);
             return w.openNamed("enrollConfirm");
         }},
        {"39-fingerprint-enroll", [&w] {
             w.closeNamed("enrollConfirm");
             // Indices 0 and 1 are taken by the two fingerprints of step 37, so the new one gets
             // 2. It is set before the popup opens.
             w.setOn("fpEnrollPopup", "index", 2);
             if (!w.openNamed("fpEnrollPopup"))
                 return false;
             // Gives the popup a moment to begin its work before the fake manager reports progress
             // to it.
             settle(50);
             return QMetaObject::invokeMethod(w.find("enrollManager"), "fakeSetEnrollState", Q_ARG(int, 2));
         }},
        {"40-fingerprint-enrolled", [&w] {
             return QMetaObject::invokeMethod(w.find("enrollManager"), "fakeFinish", Q_ARG(int, 0));
         }},
        {"41-fingerprint-verify", [&w] {
             w.closeNamed("fpEnrollPopup");
             return w.openNamed("fpVerifyPopup");
         }},
        {"42-fingerprint-rename", [&w] {
             w.closeNamed("fpVerifyPopup");
             w.setOn("fpEditPopup", "name", "Right thumb");
             return w.openNamed("fpEditPopup");
         }},
        {"43-otp-accounts", [&w, dm] {
             w.closeNamed("fpEditPopup");
             dm->fakeSetResult("readAccounts", QVariantList{
                 otpAccount("alice@example.org", "Example", "492039", 30, 1),
                 otpAccount("alice", "Mail", "", 30, 1),
                 otpAccount("admin", "VPN", "81234567", 60, 1),
                 otpAccount("alice", "Bank", "", 0, 0)});
             return w.showPage("otpManagement");
         }},
        {"44-otp-add", [&w] { return w.openNamed("addDialog"); }},
        {"44b-otp-add-choice", [&w] {
             QObject* combo = w.find("typeCombo");
             // The drop-down list is the value of the combo box's popup property and is reached
             // through that, not by an object name of its own.
             QObject* list = combo ? combo->property("popup").value<QObject*>() : nullptr;
             return w.call(list, "open");
         }},
        {"44c-otp-invalid-base32", [&w] {
             QObject* combo = w.find("typeCombo");
             QObject* list = combo ? combo->property("popup").value<QObject*>() : nullptr;
             w.call(list, "close");
             QObject* secret = w.find("secretField");
             QObject* account = w.find("accountField");
             // The chain keeps the order: add is called only after both fields were filled. The
             // digit 1 in the secret is what makes it invalid, as the Base32 alphabet has the
             // letters A to Z and the digits 2 to 7.
             return secret && account && account->setProperty("text", QStringLiteral("alice")) &&
                    secret->setProperty("text", QStringLiteral("jbsw y3d1 ehpk")) && w.call(w.find("addDialog"), "add");
         }},
        {"45-otp-touch", [&w] {
             w.closeNamed("addDialog");
             w.setOn("touchPopup", "account", "alice");
             w.setOn("touchPopup", "issuer", "Mail");
             return w.openNamed("touchPopup");
         }},
        {"46-otp-delete", [&w] { w.closeNamed("touchPopup"); return w.openNamed("otpDeleteConfirm"); }},
        {"47-otp-verify-prompt", [&w] {
             w.closeNamed("otpDeleteConfirm");
             return w.setOn("otpManagement", "needVerify", true);
         }},
        {"47b-otp-password", [&w] { return w.openNamed("otpPinDialog"); }},
        {"48-hid-hotp", [&w] { w.closeNamed("otpPinDialog"); return w.showPage("hid-hotp"); }},
        {"49-hid-hotp-seed", [&w] { return w.openNamed("seedDialog"); }},
        {"50-hid-hotp-delete", [&w] { w.closeNamed("seedDialog"); return w.openNamed("hotpDeleteConfirm"); }},
        {"51-otp-protection-set", [&w] { w.closeNamed("hotpDeleteConfirm"); return w.showPage("otpProtection"); }},
        {"52-otp-protection-change", [&w, dm] {
             // Leads to the same page as step 51 with other data: pinLen is 6 instead of 0 and
             // enableFP is 1. otpInfo is replaced as a whole, so keys such as pinRetry are absent
             // from it. The window keeps this device info afterwards, which is why the part "piv"
             // runs this step as set-up.
             QVariantMap info = demoDeviceInfo();
             info["enableFP"] = 1;
             info["otpInfo"] = QVariantMap{{"pinLen", 6}, {"hasConfig", 1}};
             dm->fakeSetResult("otpGetFpState", QVariantMap{{"hasFp", 1}, {"maxRetry", 5}});
             w.window()->setProperty("currentDeviceInfo", info);
             return w.showPage("otpProtection");
         }},
        {"53-otp-reset", [&w] { return QMetaObject::invokeMethod(w.window(), "startOtpReset"); }},
        {"54-certificates-empty", [&w, dm] {
             // Closes the popup of step 53. The part "piv" starts here without that step, so the
             // property may hold no object; call() accepts that and its result is not looked at.
             w.call(w.window()->property("otpResetPopup").value<QObject*>(), "close");
             emit dm->pivDeviceChanged(true);
             dm->fakeSetResult("queryStandardCert", QVariantList{certInfo(""), certInfo(""), certInfo(""), certInfo("")});
             dm->fakeSetResult("pivGetBiomericsAuthState", -1);
             return w.showPage("certificates");
         }},
        {"55-certificates-filled", [&w, dm] {
             dm->fakeSetResult("queryStandardCert", QVariantList{
                 certInfo("CN=Alice Archer,O=example.org", "RSA2048"), certInfo("", "SECP256R1"),
                 certInfo("CN=Signing,O=example.org", ""), certInfo("")});
             dm->fakeSetResult("pivGetBiomericsAuthState", 1);
             // Makes the open page ask again instead of leaving and entering it, so the new
             // answers show up without showPage(). They have to be set before this call.
             return QMetaObject::invokeMethod(w.window(), "needRefresh");
         }},
        {"55b-certificates-no-finger", [&w, dm] {
             dm->fakeSetResult("pivGetBiomericsAuthState", 2);
             return QMetaObject::invokeMethod(w.window(), "needRefresh");
         }},
        {"56-certificates-retired", [&w, dm] {
             dm->fakeSetResult("queryOtherCert", certInfo("CN=Old Key,O=example.org", ""));
             return QMetaObject::invokeMethod(w.find("certificates"), "chooseRetired",
                                              Q_ARG(QVariant, QStringLiteral("85")));
         }},
        {"57-certificates-busy-touch", [&w, dm] {
             dm->fakeSetDevice(QStringLiteral("Norvex Key"), 1, QStringLiteral("ND134A0001"));
             QObject* page = w.find("certificates");
             // The page is put into its busy state by hand, with no key being generated. Step 58
             // resets generating and isLoading before it opens its dialog; nBioPolicy keeps the
             // value 2.
             return page && page->setProperty("generating", true) && page->setProperty("nBioPolicy", 2)
                 && page->setProperty("isLoading", true);
         }},
        {"58-piv-verify-pin", [&w] {
             QObject* page = w.find("certificates");
             return page && page->setProperty("generating", false) && page->setProperty("isLoading", false)
                 && w.openNamed("pinDialog");
         }},
        {"59-piv-verify-admin-hex", [&w] {
             QObject* dialog = w.find("pinDialog");
             QObject* admin = dialog ? dialog->findChild<QObject*>("adminRadio") : nullptr;
             QObject* hex = dialog ? dialog->findChild<QObject*>("hexBox") : nullptr;
             return admin && hex && admin->setProperty("checked", true) && hex->setProperty("checked", true);
         }},
        {"60-genkey", [&w] { w.closeNamed("pinDialog"); return w.openNamed("genKeyDialog"); }},
        {"61-genkey-calendar", [&w] { return w.openNamed("calendar"); }},
        {"62-policy", [&w] {
             // The calendar was opened on top of the key dialog, so it is closed first.
             w.closeNamed("calendar");
             w.closeNamed("genKeyDialog");
             return w.openNamed("policyDialog");
         }},
        {"63-delete", [&w] {
             w.closeNamed("policyDialog");
             // openPopup takes two arguments, which openNamed() cannot pass.
             return QMetaObject::invokeMethod(w.find("deleteDialog"), "openPopup", Q_ARG(QVariant, true),
                                              Q_ARG(QVariant, true));
         }},
        {"64-cert-select", [&w] { w.closeNamed("deleteDialog"); return w.openNamed("certSelect"); }},
        {"65-piv-fp-verifying", [&w] { w.closeNamed("certSelect"); return w.openNamed("fpPopup"); }},
        {"66-piv-fp-success", [&w] {
             return QMetaObject::invokeMethod(w.find("pivVerifyManager"), "fakeFinish",
                                              Q_ARG(QString, QStringLiteral("00112233")));
         }},
        {"67-piv-fp-failed", [&w] {
             // No step closes fpPopup by a call. The wait gives it time to show the last result
             // and leave by itself before it is opened again; step 69 waits 2300 ms after the
             // error for the same reason.
             settle(1800);
             w.openNamed("fpPopup");
             return QMetaObject::invokeMethod(w.find("pivVerifyManager"), "fakeFinish", Q_ARG(QString, QString()));
         }},
        {"68-piv-fp-error", [&w] {
             settle(1800);
             w.openNamed("fpPopup");
             return QMetaObject::invokeMethod(w.find("pivVerifyManager"), "fakeError",
                                              Q_ARG(QString, QStringLiteral("timeout")));
         }},
        {"69-piv-change-pin", [&w, dm] {
             settle(2300);
             // Set before the document is created, since a dialog may already ask for them while
             // it is being built.
             dm->fakeSetResult("pivGetDefaultPin", QVariantMap{{"len", 6}, {"pin", "123456"}});
             dm->fakeSetResult("pivGetPinInfo", QVariantMap{{"isDefault", 1}, {"maxRetry", 3}, {"remaining", 3}});
             return w.openDocument("qrc:/Views/PivChgUserPinView.qml");
         }},
        {"70-piv-change-puk", [&w] { w.dropTransient(); return w.openDocument("qrc:/Views/PivChgPukView.qml"); }},
        {"71-piv-change-admin", [&w] { w.dropTransient(); return w.openDocument("qrc:/Views/PivChgAdminPinView.qml"); }},
        {"72-piv-change-admin-hex", [&w] { return w.transient() && w.transient()->setProperty("hexChecked", true); }},
        {"73-piv-unblock-puk", [&w] {
             w.dropTransient();
             return QMetaObject::invokeMethod(w.window(), "openPivUnblock", Q_ARG(QVariant, true));
         }},
        {"74-piv-unblock-admin-hex", [&w] {
             // The window holds one unblock dialog in this property and the step relies on it
             // staying the same object: the pointer is read before the dialog is opened again and
             // used afterwards.
             QObject* dialog = w.window()->property("pivUnblockDialog").value<QObject*>();
             w.call(dialog, "close");
             settle(300);
             QMetaObject::invokeMethod(w.window(), "openPivUnblock", Q_ARG(QVariant, false));
             // Comes after the opening, so that nothing openPivUnblock sets up can overwrite it.
             return dialog && dialog->setProperty("hexChecked", true);
         }},
        {"75-piv-save-certificate", [&w, dm] {
             QObject* dialog = w.window()->property("pivUnblockDialog").value<QObject*>();
             w.call(dialog, "close");
             settle(300);
             dm->fakeSetResult("desktopPath", QStringLiteral("file:///usr/share/"));
             const QVariant filters = QStringList{QStringLiteral("CRT Files (*.crt)"), QStringLiteral("All Files (*)")};
             return QMetaObject::invokeMethod(w.find("certificates"), "offerSave",
                                              Q_ARG(QVariant, QStringLiteral("-----BEGIN CERTIFICATE-----")),
                                              Q_ARG(QVariant, QStringLiteral("crt")), Q_ARG(QVariant, filters),
                                              Q_ARG(QVariant, QStringLiteral("cert_9a.crt")));
         }},
        {"76-piv-save-request-types", [&w] {
             QObject* chooser = w.find("saveChooser");
             // saveChooser is a holder; the dialog itself is in its item property, which is null
             // as long as nothing has been loaded.
             QObject* item = chooser ? chooser->property("item").value<QObject*>() : nullptr;
             if (!item || !w.call(item, "close"))
                 return false;
             // The dialog has to be gone before offerSave opens it again with other file types;
             // the next wait lets it open before its list of types is unfolded.
             settle(300);
             const QVariant filters = QStringList{QStringLiteral("CSR Files (*.csr)"), QStringLiteral("All Files (*)")};
             if (!QMetaObject::invokeMethod(w.find("certificates"), "offerSave",
                                            Q_ARG(QVariant, QStringLiteral("-----BEGIN CERTIFICATE REQUEST-----")),
                                            Q_ARG(QVariant, QStringLiteral("csr")), Q_ARG(QVariant, filters),
                                            Q_ARG(QVariant, QStringLiteral("csr_9e.csr"))))
                 return false;
             settle(300);
             QObject* combo = item->findChild<QObject*>(QStringLiteral("filterCombo"));
             QObject* list = combo ? combo->property("popup").value<QObject*>() : nullptr;
             return w.call(list, "open");
         }},
        {"77-piv-save-replace", [&w, dm] {
             QObject* item = w.find("saveChooser")->property("item").value<QObject*>();
             QObject* combo = item ? item->findChild<QObject*>(QStringLiteral("filterCombo")) : nullptr;
             w.call(combo ? combo->property("popup").value<QObject*>() : nullptr, "close");
             settle(300);
             // Set before accept, because the answer decides whether the dialog asks about
             // replacing the file.
             dm->fakeSetResult("fileExists", true);
             QObject* name = item->findChild<QObject*>(QStringLiteral("fileNameField"));
             return name && name->setProperty("text", QStringLiteral("csr_9e.csr")) && w.call(item, "accept");
         }},
        {"78-piv-save-refused", [&w, dm] {
             QObject* item = w.find("saveChooser")->property("item").value<QObject*>();
             w.call(item ? item->findChild<QObject*>(QStringLiteral("replaceQuestion")) : nullptr, "close");
             settle(300);
             // Back to false, or accept would lead to the question about replacing again and never
             // get as far as saving. The text that saveFileAs then answers with is the reason for
             // the refusal.
             dm->fakeSetResult("fileExists", false);
             dm->fakeSetResult("saveFileAs", QStringLiteral("Permission denied"));
             QObject* name = item->findChild<QObject*>(QStringLiteral("fileNameField"));
             return name && name->setProperty("text", QStringLiteral("/usr/share/csr_9e.csr")) && w.call(item, "accept");
         }},
        {"79-piv-cert-select-chooser", [&w, dm] {
             QObject* item = w.find("saveChooser")->property("item").value<QObject*>();
             w.call(item, "close");
             settle(300);
             dm->fakeSetResult("homePath", QStringLiteral("file:///usr/share/"));
             if (!w.openNamed("certSelect"))
                 return false;
             settle(300);
             return w.call(w.find("fileChooser"), "open");
         }},
        {"80-certificates-long-details", [&w, dm] {
             // Closes the file chooser before the dialog it was opened from.
             QObject* chooser = w.find("fileChooser")->property("item").value<QObject*>();
             w.call(chooser, "close");
             w.closeNamed("certSelect");
             settle(300);
             dm->fakeSetResult("queryStandardCert", QVariantList{
                 certInfo("CN=Alice Archer Longname,OU=Information Security Department,O=Example Organisation Limited",
                          "RSA2048"),
                 certInfo(""), certInfo(""), certInfo("")});
             // The refresh has to come first, so that the card is chosen from the new list. Card 0
             // is the entry with the long subject, the one this picture is about.
             return QMetaObject::invokeMethod(w.window(), "needRefresh") &&
                    QMetaObject::invokeMethod(w.find("certificates"), "chooseCard", Q_ARG(QVariant, 0));
         }},
        {"81-piv-import-refused", [&w, dm] {
             dm->fakeSetResult("pivCheckImportFile", -1);
             QObject* select = w.find("certSelect");
             // Fails when there is no certSelect, so the pointer found above is not null beyond
             // this point.
             if (!w.openNamed("certSelect"))
                 return false;
             settle(300);
             // Hands the file over as if it had been picked, without opening the chooser.
             QMetaObject::invokeMethod(select, "fileChosen", Q_ARG(QVariant, QStringLiteral("file:///usr/share/alice.pfx")));
             QObject* password = select->findChild<QObject*>(QStringLiteral("passwordField"));
             if (!password || !password->setProperty("text", QStringLiteral("wrong")))
                 return false;
             // What the check reports for a wrong password.
             emit dm->functionCalled(QStringLiteral("Failed to import the certificate: The password is wrong, or the "
                                                    "certificate file's key cannot be read."),
                                     false);
             return w.call(select, "accept");
         }},
    };
}

// The position of the shot with this name; the walk's size when none has it.
size_t indexOf(const std::vector<Shot>& all, const char* name)
{
    // Compares the text, not the pointers: equal literals in kParts and in shots() need not share
    // an address. If a name occurs twice, the first one counts.
    size_t i = 0;
    while (i < all.size() && std::strcmp(all[i].name, name) != 0)
        ++i;
    return i;
}

// Whether the parts, in order, take every picture of the walk once.
bool partsCoverTheWalk(const std::vector<Shot>& all)
{
    // The index at which the next part has to start. "home" covers 0 to 28 and leaves 29, the
    // index of "27-fido-settings"; "fido-otp" runs to 59, and "piv" from 60 to 88, which leaves
    // 89, the size of the walk.
    size_t next = 0;
    for (const Part& part : kParts) {
        // A gap or an overlap makes the first index differ from the expected one. The other two
        // tests catch a part whose last step lies before its first, and a last name that no step
        // has, for which indexOf() gives the size.
        if (indexOf(all, part.first) != next || indexOf(all, part.last) < next ||
            indexOf(all, part.last) >= all.size())
            return false;
        next = indexOf(all, part.last) + 1;
    }
    // Steps added after the last part's end would belong to no part; they show up here.
    return next == all.size();
}

// Takes the pictures of one part, or of the whole walk without one.
void walk(Walker& walker, const std::vector<Shot>& all, const Part* part)
{
    size_t first = 0;
    // Inclusive, like the last step of a part. The list must not be empty, or the subtraction
    // would wrap around.
    size_t last = all.size() - 1;
    if (part) {
        // Checked for whichever part is asked for, so a step left out of kParts makes every run
        // with --part fail before its first picture, not just the neighbouring part. A run without
        // a part needs no table and skips the check.
        if (!partsCoverTheWalk(all)) {
            walker.fail(QStringLiteral("the parts do not take every picture of the walk once"));
            return;
        }
        for (const char* name : part->setUp) {
            const size_t i = indexOf(all, name);
            if (i == all.size()) {
                walker.fail(QString("no step named %1").arg(name));
                return;
            }
            walker.prepare(all[i]);
        }
        first = indexOf(all, part->first);
        last = indexOf(all, part->last);
    }
    for (size_t i = first; i <= last; ++i) {
        // The picture is taken even if the action failed: it shows what the scene looked like, and
        // the steps after it still get their turn.
        if (!all[i].action())
            walker.fail(QString("step %1 could not be carried out").arg(all[i].name));
        walker.take(all[i].name);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // As the program does: the certificate-import dialog reads local files.
    qputenv("QML_XHR_ALLOW_FILE_READ", "1");
    // Put in place before any QML is loaded, so that warnings from loading main.qml count as well.
    QmlLogWatch::install();
    // Qt reads this attribute when the application object is created, so it has to be set before
    // that.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QGuiApplication app(argc, argv);
    // The default for text that names no font family of its own. It is set before the QML is
    // loaded; where the font is not installed Qt picks another, and the pictures differ.
    app.setFont(QFont("Tahoma"));
    QStringList positional;
    QString partName;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        // The option may stand before, between or after the other arguments; if given twice, the
        // last one counts. The prefix has 7 characters, hence mid(7). Any other argument is taken
        // as folder or size by its position.
        if (arg.startsWith(QStringLiteral("--part=")))
            partName = arg.mid(7);
        else
            positional << arg;
    }
    const QString folder = positional.value(0, QStringLiteral("screenshots"));
    // Creates missing parent folders too and succeeds when the folder is already there.
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "screenshots: cannot create %s\n", qPrintable(folder));
        return 1;
    }
    const Part* part = nullptr;
    for (const Part& p : kParts)
        if (partName == QLatin1String(p.name))
            part = &p;
    // Without a name the pointer stays null, which walk() takes as the whole walk. A name that
    // matches no part ends the program here, before anything is loaded.
    if (!partName.isEmpty() && !part) {
        std::fprintf(stderr, "screenshots: no part named %s\n", qPrintable(partName));
        return 1;
    }

    // The types have to be registered before main.qml is loaded, as its imports are resolved then.
    const int typeId = registerFakeDeviceManager();
    registerFakeThreadManagers();
    QQmlApplicationEngine engine;
    QmlLogWatch::watch(&engine);
    engine.load(QUrl(QStringLiteral("qrc:/main.qml")));
    // load() returns nothing; an empty list of root objects is how a failed load shows.
    if (engine.rootObjects().isEmpty()) {
        std::fprintf(stderr, "screenshots: main.qml did not load\n");
        return 1;
    }
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    // Gives the very instance that the QML documents use, so answers set and signals emitted on it
    // reach the scene.
    auto* device = engine.singletonInstance<FakeDeviceManager*>(typeId);
    if (!window || !device) {
        std::fprintf(stderr, "screenshots: no window or no DeviceManager\n");
        return 1;
    }
    QSize size(720, 600);
    if (positional.size() > 1) {
        const QStringList parts = positional[1].split(QLatin1Char('x'));
        // "1024x768" gives 1024 and 768. toInt() returns 0 for text that is no number, and without
        // exactly one x the size stays invalid; isEmpty() is true for both, and for negative
        // values, so one test rejects them.
        const QSize asked = parts.size() == 2 ? QSize(parts[0].toInt(), parts[1].toInt()) : QSize();
        if (asked.isEmpty()) {
            std::fprintf(stderr, "screenshots: window size is WIDTHxHEIGHT, not %s\n", qPrintable(positional[1]));
            return 1;
        }
        size = asked;
    }
    window->resize(size);
    window->show();

    // Declared after the engine and therefore destroyed before it, which keeps the references it
    // holds valid for its whole life.
    Walker walker(engine, window, device, folder);
    walk(walker, shots(walker), part);

    // Read after the walk, so it covers loading as well as the steps. One warning is enough for
    // exit code 1, even when the pictures were written.
    const QStringList warnings = QmlLogWatch::qmlWarnings();
    for (const QString& w : warnings)
        std::fprintf(stderr, "screenshots: QML warning: %s\n", qPrintable(w));
    return walker.failed() || !warnings.isEmpty() ? 1 : 0;
}
