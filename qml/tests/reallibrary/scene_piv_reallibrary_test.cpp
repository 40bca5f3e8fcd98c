// The PIV certificates page and the PIV dialogs driven as a user would, with
// the program's own DeviceManager, the real middleware (libpivora.so) and the
// simulated key's PIV card on a private pcscd. What the card holds afterwards
// is read back by peers that share no code with the program: OpenSC's
// pkcs15-tool and the openssl command.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJSValue>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QSignalSpy>
#include <QString>
#include <QVariantList>

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "KyP5.h"
#include "QmlLogWatch.h"
#include "SimkeyFixture.h"
#include "devicemanager.h"
#include "qmlregistration.h"

namespace {

constexpr int kWaitMs = 60000;  // generous: key generation on a slow, shared CI machine

bool waitFor(const std::function<bool()>& done, int timeoutMs = kWaitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

struct ToolRun {
    int status = -1;
    std::string out;
};

ToolRun shell(const std::string& command)
{
    ToolRun r;
    if (FILE* p = popen(("(" + command + ") 2>&1").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            r.out.append(buf, n);
        const int status = pclose(p);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return r;
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

std::map<std::string, std::string> readConfig(const std::string& path)
{
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line, section;
    auto trim = [](const std::string& s) {
        const size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
        return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    };
    while (std::getline(in, line)) {
        if (line.size() > 2 && line[0] == '[')
            section = line.substr(1, line.find(']') - 1);
        const size_t eq = line.find('=');
        if (eq != std::string::npos && line[0] != '#')
            values[section + "." + trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return values;
}

// An object by its name anywhere below root: QObject children, visual
// children and a popup's content item.
QObject* findNamed(QObject* root, const QString& name, QSet<QObject*>* seen)
{
    if (!root || seen->contains(root))
        return nullptr;
    seen->insert(root);
    if (root->objectName() == name)
        return root;
    QList<QObject*> next = root->children();
    if (auto* item = qobject_cast<QQuickItem*>(root))
        for (QQuickItem* c : item->childItems())
            next << c;
    const QVariant content = root->property("contentItem");
    if (content.isValid())
        if (QObject* c = content.value<QObject*>())
            next << c;
    for (QObject* c : next)
        if (QObject* found = findNamed(c, name, seen))
            return found;
    return nullptr;
}

QObject* child(QObject* root, const char* name)
{
    QSet<QObject*> seen;
    return findNamed(root, QString::fromLatin1(name), &seen);
}

QVariant call(QObject* target, const char* method, const QVariantList& args = {})
{
    QVariant result;
    bool ok = false;
    switch (args.size()) {
    case 0: ok = QMetaObject::invokeMethod(target, method, Q_RETURN_ARG(QVariant, result)); break;
    case 1: ok = QMetaObject::invokeMethod(target, method, Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, args[0])); break;
    case 2:
        ok = QMetaObject::invokeMethod(target, method, Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, args[0]),
                                       Q_ARG(QVariant, args[1]));
        break;
    default: break;
    }
    EXPECT_TRUE(ok) << method;
    return result;
}

QVariantMap slotCard(QObject* page, int index)
{
    return page->property("slotCards").value<QJSValue>().toVariant().toList().value(index).toMap();
}

} // namespace

class ScenePivTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        kytest::SimkeyOptions options;
        options.nfcCard = false;  // one PIV token: the key on its own reader only
        options.autoTouch = true;
        std::string error;
        s_key = kytest::SimkeyFixture::start(options, &error).release();
        ASSERT_NE(s_key, nullptr) << error;
        s_dir = s_key->dir() + "/";
        // OpenSC's PIV driver only, nothing cached between the tools' runs.
        writeFile(s_dir + "opensc.conf", "app default {\n  card_drivers = PIV-II;\n"
                                         "  framework pkcs15 { use_file_caching = no; }\n}\n");
        setenv("OPENSC_CONF", (s_dir + "opensc.conf").c_str(), 1);
        s_conf = readConfig(s_key->keyConfigPath());

        DeviceManager* manager = DeviceManager::instance();
        registerQmlTypes(manager);
        s_engine = new QQmlApplicationEngine;
        QmlLogWatch::watch(s_engine);
        s_engine->load(QUrl(QStringLiteral("qrc:/main.qml")));
        ASSERT_FALSE(s_engine->rootObjects().isEmpty());
        QSignalSpy arrived(manager, &DeviceManager::pivDeviceChanged);
        // The manager finds the libraries beside the program, as the program does.
        const QDir here(QCoreApplication::applicationDirPath());
        ASSERT_TRUE(manager->initialize(here.relativeFilePath(QStringLiteral(KY_FIDOLANE_FILE)),
                                        here.relativeFilePath(QStringLiteral(KY_PIVORA_FILE))));
        ASSERT_TRUE(waitFor([&] { return !arrived.isEmpty(); })) << "the card did not reach the program";
    }

    static void TearDownTestSuite()
    {
        delete s_engine;
        s_engine = nullptr;
        DeviceManager::instance()->disconnectDevice();
        delete s_key;
        s_key = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(s_key, nullptr);
        ASSERT_NE(s_engine, nullptr);
        window = s_engine->rootObjects().first();
        messages = std::make_unique<QSignalSpy>(DeviceManager::instance(), &DeviceManager::functionCalled);
    }

    void TearDown() override
    {
        if (window)
            window->setProperty("currentPage", QStringLiteral("welcome"));
        waitFor([this] { return window->findChild<QObject*>(QStringLiteral("certificates")) == nullptr; }, 5000);
    }

    DeviceManager& manager() { return *DeviceManager::instance(); }
    std::string conf(const char* name) { return s_conf[name]; }
    std::string path(const char* name) { return s_dir + name; }
    static std::string fileUrl(const std::string& p) { return "file://" + p; }

    std::string lastMessage()
    {
        return messages->isEmpty() ? std::string() : messages->last().at(0).toString().toStdString();
    }

    // Opens the certificates page and waits for its first read of the slots.
    QObject* openCertificates()
    {
        window->setProperty("currentPage", QStringLiteral("certificates"));
        QObject* page = nullptr;
        waitFor([&] { return (page = window->findChild<QObject*>(QStringLiteral("certificates"))) != nullptr; });
        if (page)
            waitFor([&] { return !page->property("isLoading").toBool() && page->property("opacity").toDouble() == 1.0; });
        return page;
    }

    static bool opened(QObject* popup) { return popup && popup->property("opened").toBool(); }

    // Types into the page's PIN dialog: the PIN, or the Admin PIN as hex.
    void enterPin(QObject* page, const std::string& value, bool admin)
    {
        QObject* dialog = child(page, "pinDialog");
        QObject* option = child(page, "verifyOption");
        QObject* policy = child(page, "policyDialog");
        ASSERT_TRUE(waitFor([&] { return opened(dialog) || opened(option) || opened(policy); }))
            << "no PIN dialog; fingerprint row " << page->property("fpRowState").toInt();
        // A card that takes policies asks for them first: its defaults are taken.
        if (opened(policy)) {
            QMetaObject::invokeMethod(child(policy, "nextButton"), "clicked");
            ASSERT_TRUE(waitFor([&] { return !opened(policy) && (opened(dialog) || opened(option)); }));
        }
        // A key with fingerprints offers them: the PIN is chosen.
        if (opened(option))
            QMetaObject::invokeMethod(child(option, "passwordButton"), "clicked");
        ASSERT_TRUE(waitFor([&] { return opened(dialog); })) << "no PIN dialog";
        if (admin) {
            child(dialog, "adminRadio")->setProperty("checked", true);
            child(dialog, "hexBox")->setProperty("checked", true);
        }
        child(dialog, "pinField")->setProperty("text", QString::fromStdString(value));
        call(dialog, "confirm");
        ASSERT_TRUE(waitFor([&] { return !opened(dialog); }));
    }

    // Waits for the page to end its work and read the slots again.
    void waitIdle(QObject* page)
    {
        ASSERT_TRUE(waitFor([&] {
            return !page->property("isLoading").toBool() && !page->property("generating").toBool() &&
                   page->property("operType").toInt() == 0;
        })) << "the page stays busy";
        // The slots are read again after a short delay.
        QElapsedTimer settle;
        settle.start();
        waitFor([&] { return settle.elapsed() > 300 && !page->property("isLoading").toBool(); });
    }

    // The subject of the certificate OpenSC reads for a PIV key id (01 is 9A,
    // 02 9C, 03 9D, 04 9E); empty when it reads none.
    std::string openScSubject(const char* id)
    {
        const ToolRun read = shell("pkcs15-tool -r '" + s_key->keyReader() + "' --read-certificate " + id + " -o " +
                                   path("opensc.pem") + " && openssl x509 -in " + path("opensc.pem") +
                                   " -noout -subject");
        ::unlink(path("opensc.pem").c_str());
        return read.status == 0 ? read.out : std::string();
    }

    std::string openScFingerprint(const char* id)
    {
        const ToolRun read = shell("pkcs15-tool -r '" + s_key->keyReader() + "' --read-certificate " + id + " -o " +
                                   path("opensc.pem") + " && openssl x509 -in " + path("opensc.pem") +
                                   " -noout -fingerprint -sha256");
        ::unlink(path("opensc.pem").c_str());
        return read.status == 0 ? read.out : std::string();
    }

    std::string openssl(const std::string& arguments)
    {
        const ToolRun r = shell("openssl " + arguments);
        EXPECT_EQ(r.status, 0) << arguments << "\n" << r.out;
        return r.out;
    }

    // What the card answers for a slot, read by opensc-tool past every
    // middleware: its certificate object (GET DATA) and its key's metadata.
    std::string cardSlot(uint8_t slot)
    {
        const std::map<uint8_t, const char*> objects = {{0x9A, "05"}, {0x9C, "0A"}, {0x9D, "0B"}, {0x9E, "01"}};
        char keySlot[3];
        snprintf(keySlot, sizeof keySlot, "%02X", slot);
        const ToolRun read = shell("opensc-tool -r '" + s_key->keyReader() +
                                   "' -s 00:A4:04:00:09:A0:00:00:03:08:00:00:10:00 -s 00:CB:3F:FF:05:5C:03:5F:C1:" +
                                   objects.at(slot) + ":00 -s 00:F7:00:" + keySlot + ":00");
        EXPECT_EQ(read.status, 0) << read.out;
        return read.out;
    }

    // The window as drawn, saved under name in the build's screenshot
    // folder; a picture of one colour fails.
    void picture(const char* name)
    {
        const QString folder = QStringLiteral(KY_SCENE_SHOTS_DIR);
        ASSERT_TRUE(QDir().mkpath(folder));
        auto* view = qobject_cast<QQuickWindow*>(window);
        ASSERT_NE(view, nullptr);
        view->show();
        ASSERT_TRUE(waitFor([&] { return view->isExposed(); }, 10000)) << "the window is not shown";
        QElapsedTimer settle;
        settle.start();
        waitFor([&] { return settle.elapsed() > 500; });
        QSignalSpy drawnFrames(view, &QQuickWindow::frameSwapped);
        view->update();
        waitFor([&] { return !drawnFrames.isEmpty(); }, 5000);
        const QImage image = view->grabWindow();
        ASSERT_FALSE(image.isNull()) << "platform " << qPrintable(QGuiApplication::platformName());
        bool drawn = false;
        const QRgb first = image.pixel(0, 0);
        for (int y = 0; y < image.height() && !drawn; y += 7)
            for (int x = 0; x < image.width() && !drawn; x += 7)
                drawn = image.pixel(x, y) != first;
        EXPECT_TRUE(drawn) << name;
        EXPECT_TRUE(image.save(folder + QLatin1Char('/') + QLatin1String(name)));
    }

    // Imports a file into the slot the page shows, through the file dialog,
    // with the password the file needs (empty: none asked).
    void importFromPage(QObject* page, const std::string& file, const std::string& password)
    {
        call(page, "startImport");
        QObject* select = child(page, "certSelect");
        ASSERT_TRUE(waitFor([&] { return opened(select); }));
        call(select, "fileChosen", {QString::fromStdString(fileUrl(file))});
        ASSERT_EQ(select->property("filePath").toString().toStdString(), file);
        ASSERT_EQ(select->property("needPassword").toBool(), !password.empty());
        if (!password.empty())
            child(select, "passwordField")->setProperty("text", QString::fromStdString(password));
        call(select, "accept");
        ASSERT_TRUE(waitFor([&] { return !opened(select); }));
        enterPin(page, conf("piv.pin"), false);
        waitIdle(page);
    }

    static kytest::SimkeyFixture* s_key;
    static QQmlApplicationEngine* s_engine;
    static std::string s_dir;
    static std::map<std::string, std::string> s_conf;
    QObject* window = nullptr;
    std::unique_ptr<QSignalSpy> messages;
};

kytest::SimkeyFixture* ScenePivTest::s_key = nullptr;
QQmlApplicationEngine* ScenePivTest::s_engine = nullptr;
std::string ScenePivTest::s_dir;
std::map<std::string, std::string> ScenePivTest::s_conf;

// Generate a self-signed certificate in 9A from the page, export it, and
// import a PEM pair made by openssl into 9C.
TEST_F(ScenePivTest, GenerateExportAndImportFromThePage)
{
    QObject* page = openCertificates();
    ASSERT_NE(page, nullptr);
    EXPECT_FALSE(slotCard(page, 0).value(QStringLiteral("hasCertificate")).toBool()) << "a fresh card";

    // Generation: the key dialog, the PIN, the run, the slots read again.
    call(page, "chooseCard", {0});
    call(page, "startGenerate");
    QObject* gen = child(page, "genKeyDialog");
    ASSERT_TRUE(waitFor([&] { return opened(gen); }));
    child(gen, "subjectField")->setProperty("text", QStringLiteral("CN=Scene Generated, O=Norvex"));
    child(gen, "formatCombo")->setProperty("currentIndex", 1);     // Certificate
    child(gen, "algorithmCombo")->setProperty("currentIndex", 4);  // ECCP256
    call(gen, "confirm");
    ASSERT_TRUE(waitFor([&] { return !opened(gen); }));
    enterPin(page, conf("piv.pin"), false);
    waitIdle(page);
    EXPECT_EQ(lastMessage(), "Successfully generated the certificate");
    const QVariantMap card = slotCard(page, 0);
    EXPECT_TRUE(card.value(QStringLiteral("hasCertificate")).toBool());
    EXPECT_TRUE(card.value(QStringLiteral("hasKey")).toBool());
    EXPECT_TRUE(card.value(QStringLiteral("subject")).toString().contains(QStringLiteral("Scene Generated")))
        << card.value(QStringLiteral("subject")).toString().toStdString();
    const std::string onCard = openScSubject("01");
    EXPECT_NE(onCard.find("Scene Generated"), std::string::npos) << onCard;
    EXPECT_NE(onCard.find("Norvex"), std::string::npos) << onCard;
    EXPECT_EQ(child(page, "subjectRow")->property("value").toString(), card.value(QStringLiteral("subject")).toString());

    // Export: the PIN, the PEM text, the file chosen.
    call(page, "startExport");
    enterPin(page, conf("piv.pin"), false);
    ASSERT_EQ(page->property("saveName").toString(), QStringLiteral("cert_9a.crt"));
    call(page, "saveChosen", {QString::fromStdString(fileUrl(path("exported")))});
    if (QObject* chooser = child(page, "saveChooser")->property("item").value<QObject*>())
        QMetaObject::invokeMethod(chooser, "close");
    waitIdle(page);
    ASSERT_TRUE(QFile::exists(QString::fromStdString(path("exported.crt"))));
    const std::string exported = openssl("x509 -in " + path("exported.crt") + " -noout -subject -fingerprint -sha256");
    EXPECT_NE(exported.find("Scene Generated"), std::string::npos) << exported;
    const std::string fingerprint = openScFingerprint("01");
    ASSERT_FALSE(fingerprint.empty());
    EXPECT_NE(exported.find(fingerprint), std::string::npos) << exported << " vs " << fingerprint;
    openssl("verify -check_ss_sig -CAfile " + path("exported.crt") + " " + path("exported.crt"));

    // Import of a PEM pair (certificate and PBES2-encrypted key) into 9C.
    openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + path("pair.key") +
            " -subj /CN=Scene\\ Imported -days 30 -out " + path("pair.crt"));
    openssl("pkcs8 -topk8 -in " + path("pair.key") + " -v2 aes-256-cbc -passout pass:pair-pw -out " + path("pair.p8"));
    ASSERT_EQ(shell("cat " + path("pair.crt") + " " + path("pair.p8") + " > " + path("pair.pem")).status, 0);
    call(page, "chooseCard", {1});
    importFromPage(page, path("pair.pem"), "pair-pw");
    const QVariantMap imported = slotCard(page, 1);
    EXPECT_EQ(imported.value(QStringLiteral("subject")).toString(), QStringLiteral("CN=Scene Imported"));
    EXPECT_TRUE(imported.value(QStringLiteral("hasKey")).toBool());
    EXPECT_EQ(imported.value(QStringLiteral("algType")).toString(), QStringLiteral("SECP256R1"));
    const std::string theirs = openssl("x509 -in " + path("pair.crt") + " -noout -fingerprint -sha256");
    EXPECT_EQ(openScFingerprint("02"), theirs);
    EXPECT_TRUE(QmlLogWatch::qmlWarnings().isEmpty()) << qPrintable(QmlLogWatch::qmlWarnings().join(QLatin1Char('\n')));
}

// A PKCS#12 file into 9D, then its certificate and key deleted, from the page.
TEST_F(ScenePivTest, PfxImportAndDeleteFromThePage)
{
    QObject* page = openCertificates();
    ASSERT_NE(page, nullptr);
    openssl("req -x509 -newkey rsa:2048 -nodes -keyout " + path("pfx.key") + " -subj /CN=Scene\\ Pfx -days 30 -out " +
            path("pfx.crt"));
    openssl("pkcs12 -export -inkey " + path("pfx.key") + " -in " + path("pfx.crt") +
            " -passout pass:pfx-pw -out " + path("scene.P12"));
    call(page, "chooseCard", {2});
    importFromPage(page, path("scene.P12"), "pfx-pw");
    EXPECT_EQ(slotCard(page, 2).value(QStringLiteral("subject")).toString(), QStringLiteral("CN=Scene Pfx"));
    EXPECT_EQ(openScFingerprint("03"), openssl("x509 -in " + path("pfx.crt") + " -noout -fingerprint -sha256"));

    // Delete both, with the Admin PIN typed as hex.
    call(page, "startDelete");
    QObject* confirm = child(page, "deleteDialog");
    ASSERT_TRUE(waitFor([&] { return opened(confirm); }));
    EXPECT_EQ(confirm->property("title").toString(), QStringLiteral("Delete certificate/key?"));
    QMetaObject::invokeMethod(child(confirm, "okButton"), "clicked");
    enterPin(page, conf("secrets.piv_management_key"), true);
    waitIdle(page);
    EXPECT_FALSE(slotCard(page, 2).value(QStringLiteral("hasCertificate")).toBool());
    EXPECT_FALSE(slotCard(page, 2).value(QStringLiteral("hasKey")).toBool());
    EXPECT_EQ(openScSubject("03"), "") << "OpenSC still reads a certificate in 9D";
}

// The import of a certificate with an encrypted RSA-2048 key and a wrong
// password, from the page, into 9D that holds an RSA-3072 key: it fails
// with the import's text and OpenSC reads the slot as it was.
TEST_F(ScenePivTest, WrongPasswordLeavesTheSlotsKeyAlone)
{
    ASSERT_TRUE(manager().pivAuthPin(2, QString::fromStdString(conf("piv.pin"))));
    ASSERT_EQ(manager().pivGenKey(2, 0x9D, 3, QStringLiteral("CN=Held 3072"), QStringLiteral("20361231235959Z")),
              QStringLiteral("OK"))
        << lastMessage();
    const std::string before = openScFingerprint("03");
    ASSERT_FALSE(before.empty());

    openssl("req -x509 -newkey rsa:2048 -nodes -keyout " + path("wrong.key") + " -subj /CN=Not\\ Imported -days 30 -out " +
            path("wrong.crt"));
    openssl("pkcs8 -topk8 -in " + path("wrong.key") + " -passout pass:right-pw -out " + path("wrong.p8"));
    ASSERT_EQ(shell("cat " + path("wrong.crt") + " " + path("wrong.p8") + " > " + path("wrong.pem")).status, 0);

    openssl("pkcs12 -export -inkey " + path("wrong.key") + " -in " + path("wrong.crt") +
            " -passout pass:right-pw -out " + path("wrong.pfx"));

    QObject* page = openCertificates();
    ASSERT_NE(page, nullptr);
    call(page, "chooseCard", {2});
    EXPECT_EQ(slotCard(page, 2).value(QStringLiteral("algType")).toString(), QStringLiteral("RSA3072"));
    // The file is read and its password tried before any card step: the
    // chooser stays open with the cause, no PIN is asked for.
    const struct
    {
        const char* file;
        const char* password;
        uint32_t cap; // iteration cap, 0 the default
        const char* text;
    } rows[] = {
        {"wrong.pem", "wrong-pw", 0, "The password is wrong, or the certificate file's key cannot be read."},
        {"wrong.pfx", "wrong-pw", 0, "The password is wrong, or the certificate file's key cannot be read."},
        {"wrong.pem", "right-pw", 2047, "The certificate file's key protection is over the allowed cost."},
        {"wrong.pfx", "right-pw", 2047, "The certificate file's key protection is over the allowed cost."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.file) + " " + row.password);
        KyPbeSetMaxIterations(row.cap);
        messages->clear();
        call(page, "startImport");
        QObject* select = child(page, "certSelect");
        ASSERT_TRUE(waitFor([&] { return opened(select); }));
        call(select, "fileChosen", {QString::fromStdString(fileUrl(path(row.file)))});
        child(select, "passwordField")->setProperty("text", QString::fromLatin1(row.password));
        call(select, "accept");
        ASSERT_EQ(messages->size(), 1);
        EXPECT_EQ(lastMessage(), std::string("Failed to import the certificate: ") + row.text);
        EXPECT_FALSE(messages->last().at(1).toBool());
        EXPECT_TRUE(opened(select));
        EXPECT_FALSE(opened(child(page, "pinDialog")));
        EXPECT_FALSE(opened(child(page, "policyDialog")));
        QMetaObject::invokeMethod(select, "close");
        ASSERT_TRUE(waitFor([&] { return !opened(select); }));
    }
    KyPbeSetMaxIterations(0);
    // The slot as OpenSC reads it: the same certificate over a 3072-bit key.
    EXPECT_EQ(openScFingerprint("03"), before);
    const ToolRun key = shell("pkcs15-tool -r '" + s_key->keyReader() + "' --read-public-key 03 -o " +
                              path("slot-pub.pem") + " && openssl pkey -pubin -in " + path("slot-pub.pem") +
                              " -noout -text");
    ASSERT_EQ(key.status, 0) << key.out;
    EXPECT_NE(key.out.find("3072 bit"), std::string::npos) << key.out;
    EXPECT_NE(openScSubject("03").find("Held 3072"), std::string::npos);
    EXPECT_EQ(slotCard(page, 2).value(QStringLiteral("algType")).toString(), QStringLiteral("RSA3072"));
}

// The PIN, PUK and Admin PIN dialogs of the PIV menu, and the unblock dialog,
// against the card; each new value is then what the card accepts.
TEST_F(ScenePivTest, PinDialogsChangeAndUnblockOnTheCard)
{
    auto dialogFields = [](QObject* dialog, const std::string& current, const std::string& fresh) {
        ASSERT_NE(dialog, nullptr);
        child(dialog, "currentField")->setProperty("text", QString::fromStdString(current));
        child(dialog, "newField")->setProperty("text", QString::fromStdString(fresh));
        child(dialog, "confirmField")->setProperty("text", QString::fromStdString(fresh));
        call(dialog, "confirm");
    };
    auto open = [this](const char* view) {
        QObject* dialog = call(window, "openDialog", {QString::fromLatin1(view), QVariant()}).value<QObject*>();
        EXPECT_TRUE(waitFor([&] { return opened(dialog); })) << view;
        return dialog;
    };
    const std::string pin = conf("piv.pin"), puk = conf("piv.puk");
    const std::string newPin = "246810", newPuk = "97531864", unblockedPin = "135790";

    dialogFields(open("Views/PivChgUserPinView.qml"), pin, newPin);
    EXPECT_EQ(lastMessage(), "PIN was successfully changed");
    EXPECT_TRUE(manager().pivAuthPin(2, QString::fromStdString(newPin)));

    dialogFields(open("Views/PivChgPukView.qml"), puk, newPuk);
    EXPECT_EQ(lastMessage(), "PIN was successfully changed");

    // Three wrong PINs block it; the unblock dialog sets a new one with the PUK.
    for (int i = 0; i < std::stoi(conf("piv.pin_tries")); ++i)
        manager().pivAuthPin(2, QStringLiteral("999999"));
    EXPECT_EQ(manager().pivGetPinInfo(2).value(QStringLiteral("remaining")).toInt(), 0);
    call(window, "openPivUnblock", {true});
    QObject* unblock = window->property("pivUnblockDialog").value<QObject*>();
    ASSERT_TRUE(waitFor([&] { return opened(unblock); }));
    dialogFields(unblock, newPuk, unblockedPin);
    EXPECT_EQ(lastMessage(), "Unblock user PIN successfully");
    EXPECT_TRUE(manager().pivAuthPin(2, QString::fromStdString(unblockedPin)));

    // The Admin PIN as hex, to another key of the same algorithm and back.
    const std::string adminKey = conf("secrets.piv_management_key");
    const std::string otherKey = "0F1E2D3C4B5A69788796A5B4C3D2E1F00112233445566778";
    QObject* admin = open("Views/PivChgAdminPinView.qml");
    ASSERT_NE(admin, nullptr);
    admin->setProperty("hexChecked", true);
    const int algorithm = admin->property("algorithmIndex").toInt();
    dialogFields(admin, adminKey, otherKey);
    EXPECT_EQ(lastMessage(), "PIN was successfully changed") << "algorithm position " << algorithm;
    EXPECT_TRUE(manager().pivAuthPin(4, QString::fromStdString(otherKey)));
    admin = open("Views/PivChgAdminPinView.qml");
    ASSERT_NE(admin, nullptr);
    admin->setProperty("hexChecked", true);
    dialogFields(admin, otherKey, adminKey);
    EXPECT_TRUE(manager().pivAuthPin(4, QString::fromStdString(adminKey)));

    // Back to the configured PIN and PUK for whatever follows.
    EXPECT_TRUE(manager().pivChangePin(2, QString::fromStdString(unblockedPin), QString::fromStdString(pin), 0));
    EXPECT_TRUE(manager().pivChangePin(8, QString::fromStdString(newPuk), QString::fromStdString(puk), 0));
}

// Pictures of the page with the card's filled slots and a retired slot, for
// people to look at, in the build's screenshot folder; a blank one fails.
TEST_F(ScenePivTest, PictureOfThePageWithTheCard)
{
    // Each test has a card of its own: fill 9A and the retired slot 82 first.
    openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + path("shot.key") +
            " -subj /CN=Screenshot\\ Card/O=Norvex -days 365 -out " + path("shot.crt"));
    ASSERT_EQ(shell("cat " + path("shot.crt") + " " + path("shot.key") + " > " + path("shot.pem")).status, 0);
    ASSERT_TRUE(manager().pivAuthPin(4, QString::fromStdString(conf("secrets.piv_management_key"))));
    ASSERT_TRUE(manager().pivAuthPin(2, QString::fromStdString(conf("piv.pin"))));
    for (int slot : {0x9A, 0x82})
        ASSERT_TRUE(manager().pivImportCert(slot, QString::fromStdString(path("shot.pem")), QString())) << lastMessage();
    QObject* page = openCertificates();
    ASSERT_NE(page, nullptr);
    call(page, "chooseCard", {0});
    picture("piv-certificates-9a.png");
    call(page, "chooseRetired", {QStringLiteral("82")});
    picture("piv-certificates-retired-82.png");
}

// Files to import into an empty slot (9E) and into one whose key was made on
// the card (9D): random bytes, the first 300 bytes of a DER certificate and
// a text that is no PEM are each refused when the file is chosen, before
// any PIN dialog, and the card answers for the slot as before; a
// certificate of the slot's key in a PKCS#12 file without a key imports as
// the same certificate in PEM does.
TEST_F(ScenePivTest, FilesThatAreNoCertificateAreRefusedBeforeThePin)
{
    ASSERT_TRUE(manager().pivAuthPin(4, QString::fromStdString(conf("secrets.piv_management_key"))));
    ASSERT_EQ(manager().pivGenKey(1, 0x9D, 5, QString(), QString()), QStringLiteral("OK")) << lastMessage();
    // A certificate of that key, issued by a CA of the test's own.
    const QString publicKey = manager().pivReadCert(0x9D, 1);
    ASSERT_FALSE(publicKey.isEmpty());
    writeFile(path("slot.spki"), QByteArray::fromBase64(publicKey.toLatin1()).toStdString());
    openssl("pkey -pubin -inform DER -in " + path("slot.spki") + " -out " + path("slot.pub"));
    openssl("req -x509 -newkey rsa:2048 -nodes -keyout " + path("ca.key") + " -subj /CN=Test\\ CA -days 30 -out " +
            path("ca.pem"));
    ASSERT_EQ(shell("openssl req -new -key " + path("ca.key") + " -subj /CN=Slot\\ Key | openssl x509 -req " +
                    "-force_pubkey " + path("slot.pub") + " -CA " + path("ca.pem") + " -CAkey " + path("ca.key") +
                    " -days 30 -out " + path("slot-cert.pem"))
                  .status,
              0);
    openssl("pkcs12 -export -nokeys -in " + path("slot-cert.pem") + " -passout pass:pfx-pw -out " +
            path("slot-cert.pfx"));
    openssl("x509 -in " + path("slot-cert.pem") + " -outform DER -out " + path("slot-cert.der"));
    std::string noise(3000, '\0');
    uint32_t x = 0x2545F491u;
    for (char& c : noise)
        c = char((x = x * 1103515245u + 12345u) >> 24);
    writeFile(path("random.pem"), noise);
    std::ifstream der(path("slot-cert.der"), std::ios::binary);
    const std::string certDer((std::istreambuf_iterator<char>(der)), std::istreambuf_iterator<char>());
    ASSERT_GT(certDer.size(), 300u);
    writeFile(path("cut.der"), certDer.substr(0, 300));
    writeFile(path("text.pem"), "Not a certificate: a text file with no PEM block in it.\n");
    const std::string fingerprint = openssl("x509 -in " + path("slot-cert.pem") + " -noout -fingerprint -sha256");

    QObject* page = openCertificates();
    ASSERT_NE(page, nullptr);
    const struct
    {
        int card;
        uint8_t slot;
        const char* openScId;
    } targets[] = {{3, 0x9E, "04"}, {2, 0x9D, "03"}};
    for (const auto& slot : targets) {
        SCOPED_TRACE("slot " + std::to_string(slot.slot));
        call(page, "chooseCard", {slot.card});
        const std::string before = cardSlot(slot.slot);
        for (const char* file : {"random.pem", "cut.der", "text.pem"}) {
            SCOPED_TRACE(file);
            messages->clear();
            call(page, "startImport");
            QObject* select = child(page, "certSelect");
            ASSERT_TRUE(waitFor([&] { return opened(select); }));
            call(select, "fileChosen", {QString::fromStdString(fileUrl(path(file)))});
            EXPECT_FALSE(select->property("needPassword").toBool());
            call(select, "accept");
            ASSERT_EQ(messages->size(), 1);
            EXPECT_EQ(lastMessage(), "Failed to import the certificate: The certificate file cannot be read.");
            EXPECT_TRUE(opened(select)) << "the chooser stays open";
            EXPECT_FALSE(opened(child(page, "pinDialog")));
            EXPECT_FALSE(opened(child(page, "policyDialog")));
            EXPECT_FALSE(opened(child(page, "verifyOption")));
            QMetaObject::invokeMethod(select, "close");
            ASSERT_TRUE(waitFor([&] { return !opened(select); }));
            EXPECT_EQ(cardSlot(slot.slot), before);
        }
        // The certificate alone, from the PKCS#12 file, then (deleted in between) from PEM.
        for (const char* file : {"slot-cert.pfx", "slot-cert.pem"}) {
            SCOPED_TRACE(file);
            messages->clear();
            importFromPage(page, path(file), file == std::string("slot-cert.pfx") ? "pfx-pw" : "");
            EXPECT_TRUE(messages->isEmpty()) << lastMessage();
            EXPECT_EQ(slotCard(page, slot.card).value(QStringLiteral("subject")).toString(),
                      QStringLiteral("CN=Slot Key"));
            EXPECT_EQ(openScFingerprint(slot.openScId), fingerprint);
            ASSERT_TRUE(manager().pivAuthPin(4, QString::fromStdString(conf("secrets.piv_management_key"))));
            ASSERT_TRUE(manager().pivDeleteCert(slot.slot, 2)) << lastMessage();
            EXPECT_EQ(openScSubject(slot.openScId), "");
        }
        EXPECT_EQ(slotCard(page, slot.card).value(QStringLiteral("hasKey")).toBool(), slot.slot == 0x9D);
    }
}

// A slot whose certificate object holds bytes that are no certificate, as a
// build before the imports checked certificates left them (in a container of
// their own, with no key): the page says it holds an unreadable certificate
// and deletes it with the Admin PIN; the card then holds none there.
TEST_F(ScenePivTest, UnreadableCertificateIsShownAndDeletedFromThePage)
{
    std::string bytes(100, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 37 + 11) & 0xFF);
    writeFile(path("unreadable.bin"), bytes);
    const ToolRun left = shell(std::string(KY_SLOT_KEY_PEER) + " " + conf("secrets.piv_management_key") + " " +
                               conf("piv.pin") + " 9E " + path("unreadable.bin"));
    ASSERT_EQ(left.status, 0) << left.out;
    ASSERT_NE(cardSlot(0x9E).find("70 64 0B 30 55 7A"), std::string::npos) << "the bytes in 9E's certificate object";

    QObject* page = openCertificates();
    ASSERT_NE(page, nullptr);
    call(page, "chooseCard", {3});
    const QVariantMap card = slotCard(page, 3);
    EXPECT_TRUE(card.value(QStringLiteral("certUnreadable")).toBool());
    EXPECT_FALSE(card.value(QStringLiteral("hasCertificate")).toBool());
    QObject* cardItem = child(page, "slotCard3");
    ASSERT_NE(cardItem, nullptr);
    EXPECT_EQ(child(cardItem, "cardSubject")->property("text").toString(), QStringLiteral("Unreadable certificate"));
    QObject* note = child(page, "unreadableCertificateText");
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->property("visible").toBool());
    EXPECT_FALSE(child(page, "exportButton")->property("visible").toBool());
    QObject* remove = child(page, "deleteButton");
    EXPECT_TRUE(remove->property("visible").toBool());
    EXPECT_EQ(remove->property("text").toString(), QStringLiteral("Delete Certificate"));
    picture("piv-certificates-unreadable-9e.png");

    QMetaObject::invokeMethod(remove, "clicked");
    QObject* confirm = child(page, "deleteDialog");
    ASSERT_TRUE(waitFor([&] { return opened(confirm); }));
    EXPECT_EQ(confirm->property("title").toString(), QStringLiteral("Delete certificate?"));
    QMetaObject::invokeMethod(child(confirm, "okButton"), "clicked");
    enterPin(page, conf("secrets.piv_management_key"), true);
    waitIdle(page);
    EXPECT_FALSE(slotCard(page, 3).value(QStringLiteral("certUnreadable")).toBool()) << lastMessage();
    EXPECT_EQ(child(cardItem, "cardSubject")->property("text").toString(), QStringLiteral("No certificate loaded"));
    EXPECT_FALSE(remove->property("visible").toBool());
    EXPECT_EQ(cardSlot(0x9E).find("70 64 0B 30 55 7A"), std::string::npos) << "the bytes are gone from the card";
    picture("piv-certificates-unreadable-9e-deleted.png");
    EXPECT_TRUE(QmlLogWatch::qmlWarnings().isEmpty()) << qPrintable(QmlLogWatch::qmlWarnings().join(QLatin1Char('\n')));
}

int main(int argc, char** argv)
{
    // On a display (the test's Xvfb) the scene draws as the program does:
    // the software renderer leaves out the kit's layered buttons.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
            qputenv("QT_QUICK_BACKEND", "software");
    }
    // What the program's main sets: the import dialog reads a ".pem" file on the spot.
    qputenv("QML_XHR_ALLOW_FILE_READ", "1");
    QmlLogWatch::install();
    ::testing::InitGoogleTest(&argc, argv);
    QGuiApplication app(argc, argv);
    app.setOrganizationName(QStringLiteral("Norvex"));
    app.setOrganizationDomain(QStringLiteral("norvex.example"));
    return RUN_ALL_TESTS();
}
