// VorbelClient and one daemon, which is a stand-in: what goes over the connection, and what is told of it.
#include "standin.h"
#include "tests/unit/logcollector.h"
#include "vorbel/address.h"
#include "vorbel/valuequeue.h"
#include "vorbel/vorbelclient.h"

#include <QSignalSpy>
#include <QtTest>

#include <stdexcept>

using namespace Vorbel;

using Bytes = QByteArray;

namespace
{

const QJsonObject s_schema{
    {"motor",
     QJsonObject{{"speed", QJsonObject{{"@mac", 5}, {"@cmd", 2}, {"@format", "s"}}},
                 {"setpoint", QJsonObject{{"@mac", 5}, {"@cmd", 3}, {"@format", "s"}, {"@factor", 100}}}}}};
const char *const s_schemaFrame =
    R"(text {"motor":{"setpoint":{"@cmd":3,"@factor":100,"@format":"s","@mac":5},)"
    R"("speed":{"@cmd":2,"@format":"s","@mac":5}}})";

Bytes s_hex(const char *hex)
{
    return Bytes::fromHex(hex);
}

const Bytes s_speed600 = s_hex("81a56d6f746f7281a57370656564cd0258");

} // namespace

// A client of a stand-in that begins all that it can do within milliseconds.
class TestClientConnection : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    // Happy
    void addresses_data();
    void addresses();
    void statesOfALife();
    void hello();
    void valuesNestedAndFlat();
    void arraysAreVectors();
    void aReaderThatFallsBehind();
    void lastValues();
    void lastValuesAreToldAsPicturesAreDrawn();
    void schemaGoesOutWithTheConnection();
    void schemaGoesOutOnAConnection();
    void schemaFromAFile();
    void schemaIsCleared();
    void writtenAsTheDaemonNeedsIt();
    void writtenAsItIs();
    void writtenByPath();
    void confirmation();
    void orders();
    void comesBackByItself();
    void userAndPassword();
    void anotherAddress();
    void leavesWhenAllIsHandled();
    void leavesAfterASecond();

    // Rainy
    void noDaemon_data();
    void noDaemon();
    void nobodyThere();
    void noHello();
    void valuesBeforeTheHello();
    void noAddress();
    void passwordIsNotTold();
    void undecodableMessages();
    void otherTexts();
    void refusedSchemas();
    void refusedValues();
    void nothingIsWrittenWithoutAConnection();
    void pausesGrow();
    void exceptionsEndInTheClient();
    void slotsMayCloseAndDelete();

private:
    void connectAndSettle();

    LogCollector m_log;
    std::unique_ptr<StandIn> m_daemon;
    std::unique_ptr<VorbelClient> m_client;
};

void TestClientConnection::init()
{
    m_log.start();
    m_daemon = std::make_unique<StandIn>();
    m_client = std::make_unique<VorbelClient>(m_daemon->address());
    m_client->setPauses(20, 100);
}

void TestClientConnection::cleanup()
{
    m_client.reset();
    m_daemon.reset();
    QCOMPARE(m_log.finish(), QStringList());
}

void TestClientConnection::connectAndSettle()
{
    m_client->open();
    QTRY_COMPARE(m_client->state(), VorbelClient::Connected);
}

// Happy

void TestClientConnection::addresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("url");

    QTest::newRow("host") << "bridge"
                          << "ws://bridge:10443";
    QTest::newRow("host and port") << "bridge:80"
                                   << "ws://bridge:80";
    QTest::newRow("IPv4") << "10.0.0.1"
                          << "ws://10.0.0.1:10443";
    QTest::newRow("IPv6") << "fe80::1"
                          << "ws://[fe80::1]:10443";
    QTest::newRow("IPv6 in brackets") << "[::1]"
                                      << "ws://[::1]:10443";
    QTest::newRow("IPv6 and port") << "[::1]:81"
                                   << "ws://[::1]:81";
    QTest::newRow("URL") << "ws://bridge"
                         << "ws://bridge";
    QTest::newRow("URL of a proxy") << "wss://me:secret@bridge/bus"
                                    << "wss://me:secret@bridge/bus";
    QTest::newRow("a fragment") << "ws://bridge/x#y"
                                << "ws://bridge/x";
    QTest::newRow("another scheme") << "http://bridge"
                                    << "";
    QTest::newRow("nothing") << ""
                             << "";
    QTest::newRow("no host") << "ws:///x"
                             << "";
    QTest::newRow("no port") << "bridge:port"
                             << "";
    QTest::newRow("blanks") << "two words"
                            << "";
}

void TestClientConnection::addresses()
{
    QFETCH(QString, address);
    QFETCH(QString, url);
    QCOMPARE(urlOf(address).toString(), url);
    QVERIFY(!shownAddress(urlOf(address)).contains("secret"));
}

void TestClientConnection::statesOfALife()
{
    QList<int> states;
    connect(m_client.get(), &VorbelClient::stateChanged, this, [&] { states << m_client->state(); });
    QSignalSpy active(m_client.get(), &VorbelClient::activeChanged);
    QCOMPARE(m_client->state(), VorbelClient::Closed);
    QVERIFY(!m_client->isActive());
    QCOMPARE(m_client->trouble(), QString("the client is closed"));
    connectAndSettle();
    m_client->open(); // without effect
    QVERIFY(m_client->isActive() && m_client->isConnected());
    m_daemon->drop();
    QTRY_COMPARE(states.count(VorbelClient::Connected), 2);
    m_client->close();
    m_client->close(); // likewise
    QCOMPARE(states, (QList<int>{VorbelClient::Connecting, VorbelClient::Connected, VorbelClient::Waiting,
                                 VorbelClient::Connecting, VorbelClient::Connected, VorbelClient::Closed}));
    QCOMPARE(active.size(), 2);
    QTest::qWait(200);
    QCOMPARE(m_daemon->requests.size(), 2);
}

void TestClientConnection::hello()
{
    m_daemon->greeting = R"({"hello":{"id":"A7","type":"gateway"}})";
    QSignalSpy hellos(m_client.get(), &VorbelClient::helloReceived);
    connectAndSettle();
    QCOMPARE(hellos.size(), 1);
    QCOMPARE(m_client->deviceType(), QString("gateway"));
    QCOMPARE(m_client->deviceId(), QString("A7"));
    m_daemon->sayText(R"({"hello":{"type":""}})");
    QTRY_COMPARE(hellos.size(), 2);
    QCOMPARE(m_client->deviceType(), QString(""));
    QCOMPARE(m_client->deviceId(), QString());
    QVERIFY(m_client->isConnected());
}

void TestClientConnection::valuesNestedAndFlat()
{
    QSignalSpy spy(m_client.get(), &VorbelClient::valuesReceived);
    connectAndSettle();
    const QDateTime before = QDateTime::currentDateTime();
    m_daemon->sayBytes(s_hex("82a3612e6281a163c3a16dff"));
    m_daemon->sayBytes(s_hex("07"));
    QTRY_COMPARE(spy.size(), 2);
    const auto values = spy.at(0).at(0).value<Values>();
    QCOMPARE(values.nested, QVariant(QVariantMap{{"a.b", QVariantMap{{"c", true}}}, {"m", -1}}));
    QCOMPARE(values.flat(), (QVariantMap{{"a\\.b.c", true}, {"m", -1}}));
    QVERIFY(values.time() >= before && values.time() <= QDateTime::currentDateTime());
    QCOMPARE(spy.at(1).at(0).value<Values>().nested, QVariant(7U));
    QCOMPARE(spy.at(1).at(0).value<Values>().flat(), (QVariantMap{{"", 7U}}));
}

void TestClientConnection::arraysAreVectors()
{
    QSignalSpy spy(m_client.get(), &VorbelClient::valuesReceived);
    connectAndSettle();
    m_daemon->sayBytes(s_hex("81a161d614010001 02"));
    QTRY_COMPARE(spy.size(), 1);
    const QVariant array = spy.at(0).at(0).value<Values>().flat().value("a");
    QCOMPARE(array.value<QVector<unsigned short>>(), (QVector<unsigned short>{1, 513}));
    QCOMPARE(m_client->readable(array), QVariant(QVariantList{1, 513}));
    QCOMPARE(m_client->readable(5), QVariant(5));
}

void TestClientConnection::aReaderThatFallsBehind()
{
    QSignalSpy spy(m_client.get(), &VorbelClient::valuesReceived);
    connectAndSettle();
    ValueQueue queue(m_client.get(), 3);
    const auto early = std::make_unique<ValueQueue>(m_client.get());
    QVERIFY(!queue.take());
    for (int number = 1; number <= 5; ++number) {
        m_daemon->sayBytes(Bytes(1, static_cast<char>(number)));
    }
    QTRY_COMPARE(spy.size(), 5);
    QCOMPARE(queue.size(), 3);
    QCOMPARE(queue.lost(), quint64(2));
    QCOMPARE(queue.take()->nested, QVariant(3U));
    QCOMPARE(queue.take()->nested, QVariant(4U));
    QCOMPARE(queue.size(), 1);
    QCOMPARE(queue.lost(), quint64(2));
    QCOMPARE(early->size(), 5);
    QCOMPARE(early->lost(), quint64(0));
}

void TestClientConnection::lastValues()
{
    connectAndSettle();
    QCOMPARE(m_client->latest(), QVariant());
    m_daemon->sayBytes(s_hex("82a16181a16201a163c2"));
    m_daemon->sayBytes(s_hex("81a16182a16202a16404"));
    const QVariantMap merged{{"a", QVariantMap{{"b", 2U}, {"d", 4U}}}, {"c", false}};
    QTRY_COMPARE(m_client->latest(), QVariant(merged));
    QCOMPARE(m_client->value("a.b"), QVariant(2U));
    QCOMPARE(m_client->value("a"), merged.value("a"));
    QCOMPARE(m_client->value("c.b"), QVariant());
    QCOMPARE(m_client->value("x"), QVariant());
    QCOMPARE(m_client->value(""), QVariant(merged));
}

void TestClientConnection::lastValuesAreToldAsPicturesAreDrawn()
{
    connectAndSettle();
    QSignalSpy messages(m_client.get(), &VorbelClient::valuesReceived);
    QSignalSpy pictures(m_client.get(), &VorbelClient::latestChanged);
    for (int message = 0; message < 1000; ++message) {
        m_daemon->sayBytes(s_speed600);
    }
    QTRY_COMPARE(messages.size(), 1000);
    QTRY_VERIFY(!pictures.isEmpty());
    QVERIFY2(pictures.size() <= messages.size() / 2, qPrintable(QString::number(pictures.size())));
    const int before = pictures.size();
    QTest::qWait(50);
    QCOMPARE(pictures.size(), before);
}

void TestClientConnection::schemaGoesOutWithTheConnection()
{
    QSignalSpy set(m_client.get(), &VorbelClient::schemaSet);
    QVERIFY(!m_client->ownsSchema());
    QVERIFY(m_client->setSchema(s_schema));
    QCOMPARE(set.size(), 1);
    QVERIFY(m_client->ownsSchema());
    QCOMPARE(m_client->schema(), s_schema);
    connectAndSettle();
    QTRY_COMPARE(m_daemon->said(), QStringList{s_schemaFrame});
}

void TestClientConnection::schemaGoesOutOnAConnection()
{
    connectAndSettle();
    QVERIFY(m_client->setSchema(s_schema));
    QTRY_COMPARE(m_daemon->said(), QStringList{s_schemaFrame});
    const QJsonObject other{{"x", QJsonObject{{"@mac", 1}, {"@cmd", 1}, {"@format", "C"}}}};
    QVERIFY(m_client->setSchema(other));
    QTRY_COMPARE(m_daemon->said(),
                 (QStringList{s_schemaFrame, R"(text {"x":{"@cmd":1,"@format":"C","@mac":1}})"}));
}

void TestClientConnection::schemaFromAFile()
{
    QTemporaryDir folder;
    const QString name = folder.filePath("a.schema.json");
    const auto write = [&name](const Bytes &text) {
        QFile file(name);
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
    };
    QVERIFY(write("\xef\xbb\xbf{\"\xe2\x82\xac\": {\"@mac\": 5, \"@cmd\": 2, \"@format\": \"s\"}}"));
    QVERIFY2(m_client->loadSchema(name), qPrintable(m_client->schemaError()));
    QCOMPARE(m_client->schema().keys(), QStringList{QString::fromUtf8("€")});

    QVERIFY(write("{\"a\": \"\xff\"}"));
    QVERIFY(!m_client->loadSchema(name));
    QCOMPARE(m_client->schemaError(), QString("the root: %1 is no text in UTF-8").arg(name));
    QVERIFY(write("{\"a\":\n 1, }"));
    QVERIFY(!m_client->loadSchema(name));
    QCOMPARE(m_client->schemaError(),
             QString("the root: is no JSON: line 2, column 5: a name in quotes is expected"));
    QVERIFY(!m_client->loadSchema(name + "x"));
    QCOMPARE(m_client->schemaError(),
             QString("the root: %1x cannot be read: No such file or directory").arg(name));
    QCOMPARE(m_client->schema().keys(), QStringList{QString::fromUtf8("€")});
}

void TestClientConnection::schemaIsCleared()
{
    QVERIFY(!m_client->setSchema({}));
    QVERIFY(!m_client->ownsSchema());
    connectAndSettle();
    QVERIFY(m_client->clearSchema());
    QVERIFY(m_client->ownsSchema());
    QTRY_COMPARE(m_daemon->said(), QStringList{"text {}"});
}

// 0.53 times 100 in single precision is 52.999996, which the daemon cuts off.
void TestClientConnection::writtenAsTheDaemonNeedsIt()
{
    m_client->setSchema(s_schema);
    connectAndSettle();
    const WriteResult result =
        m_client->write({{"motor", QVariantMap{{"setpoint", 0.534}, {"speed", 1200}}}});
    QCOMPARE(result.error, QString());
    QVERIFY(result.isSent());
    QCOMPARE(result.written.size(), 2);
    QCOMPARE(result.written.at(0).path(), QString("motor.setpoint"));
    QCOMPARE(result.written.at(0).text(), QString("raw 53, which is 0.53"));
    QCOMPARE(result.written.at(0).reading(), 0.53);
    QCOMPARE(result.written.at(1).text(), QString("raw 1200"));
    const QString number = s_hex("3f07ae15").toHex(); // 0.53000003, one step above 0.53
    QTRY_COMPARE(m_daemon->said().mid(1),
                 QStringList{"bytes 81a56d6f746f7282a8736574706f696e74ca" + number + "a57370656564cd04b0"});
}

void TestClientConnection::writtenAsItIs()
{
    connectAndSettle();
    QVERIFY(m_client->write({{"a", 0.53}}).isSent()); // nothing is known about it
    m_client->setChecking(false);
    QVERIFY(m_client->setSchema({{"a", QJsonObject{{"@mac", 99}}}}));
    QVERIFY(m_client->write({{"nosuch", 1}}).isSent());
    QTRY_COMPARE(m_daemon->said(), (QStringList{"bytes 81a161cb3fe0f5c28f5c28f6", R"(text {"a":{"@mac":99}})",
                                                "bytes 81a66e6f7375636801"}));
}

void TestClientConnection::writtenByPath()
{
    connectAndSettle();
    QVERIFY(m_client->set("a\\.b.c", 5).isSent());
    QTRY_COMPARE(m_daemon->said(), QStringList{"bytes 81a3612e6281a16305"});
}

void TestClientConnection::confirmation()
{
    QSignalSpy confirmed(m_client.get(), &VorbelClient::confirmed);
    QSignalSpy unconfirmed(m_client.get(), &VorbelClient::unconfirmed);
    QCOMPARE(m_client->confirm(), quint64(0));
    connectAndSettle();
    m_daemon->answersPings = false;
    m_client->write({{"a", 1}});
    const quint64 first = m_client->confirm();
    const quint64 second = m_client->confirm();
    QVERIFY(first != 0 && second != first);
    QTRY_COMPARE(m_daemon->frames.filter("bytes").size(), 1);
    QCOMPARE(m_daemon->frames.filter("ping"), (QStringList{"ping 1", "ping 2", "ping 3"}));
    m_daemon->sayPong("1");
    QTest::qWait(50);
    QVERIFY(confirmed.isEmpty());
    m_daemon->sayPong("2");
    QTRY_COMPARE(confirmed.size(), 1);
    m_daemon->sayPong("3");
    QTRY_COMPARE(confirmed.size(), 2);
    QCOMPARE(confirmed.at(0).at(0).toULongLong(), first);
    QCOMPARE(confirmed.at(1).at(0).toULongLong(), second);

    const quint64 third = m_client->confirm();
    m_daemon->drop();
    QTRY_COMPARE(unconfirmed.size(), 1);
    QCOMPARE(unconfirmed.at(0).at(0).toULongLong(), third);
    QCOMPARE(unconfirmed.at(0).at(1).toString(), QString("the daemon ended the connection"));
    QCOMPARE(confirmed.size(), 2);
}

// Each goes out behind an answer, and is done behind another one; then it is the next one's turn.
void TestClientConnection::orders()
{
    QSignalSpy delivered(m_client.get(), &VorbelClient::delivered);
    connectAndSettle();
    QTRY_COMPARE(m_daemon->frames, QStringList{"ping 1"});
    m_daemon->frames.clear();
    m_daemon->answersPings = false;
    const quint64 first = m_client->deliver({{"a", 1}}).number;
    const quint64 second = m_client->deliver({{"a", 2}}).number;
    QVERIFY(first != 0 && second != first);
    QTRY_COMPARE(m_daemon->frames, QStringList{"ping 2"});
    m_daemon->sayPong("1");
    QTest::qWait(50);
    QCOMPARE(m_daemon->frames, QStringList{"ping 2"});
    m_daemon->answerHeldPings();
    QTRY_COMPARE(m_daemon->frames, (QStringList{"ping 2", "bytes 81a16101", "ping 3"}));
    QVERIFY(delivered.isEmpty());
    m_daemon->answerHeldPings();
    QTRY_COMPARE(m_daemon->frames.mid(3), QStringList{"ping 4"});
    QCOMPARE(delivered.size(), 1);
    QCOMPARE(delivered.at(0).at(0).toULongLong(), first);
    m_daemon->answersPings = true;
    m_daemon->answerHeldPings();
    QTRY_COMPARE(delivered.size(), 2);
    QCOMPARE(delivered.at(1).at(0).toULongLong(), second);
    QCOMPARE(m_daemon->frames.mid(4), (QStringList{"bytes 81a16102", "ping 5"}));
}

void TestClientConnection::comesBackByItself()
{
    QSignalSpy disconnected(m_client.get(), &VorbelClient::disconnected);
    connectAndSettle();
    m_daemon->drop();
    QTRY_COMPARE(disconnected.size(), 1);
    QCOMPARE(disconnected.at(0).at(0).toString(), QString("the daemon ended the connection"));
    QTRY_COMPARE(m_client->state(), VorbelClient::Connected);
    m_daemon->say(0x8, s_hex("03e8"));
    QTRY_COMPARE(disconnected.size(), 2);
    QCOMPARE(disconnected.at(1).at(0).toString(), QString("the daemon ended the connection"));
    QTRY_COMPARE(m_client->state(), VorbelClient::Connected);
    m_daemon->sayBytes(s_speed600);
    QTRY_COMPARE(m_client->value("motor.speed"), QVariant(600U));
}

void TestClientConnection::userAndPassword()
{
    m_client->setAddress("ws://me:s%3Aecret%C3%A9@" + m_daemon->address() + "/bus?a=b");
    connectAndSettle();
    const Bytes request = m_daemon->requests.first();
    QVERIFY2(request.startsWith("GET /bus?a=b HTTP/1.1\r\n"), request);
    QCOMPARE(request.count("\r\nAuthorization: Basic " + Bytes("me:s:ecret\xc3\xa9").toBase64() + "\r\n"), 1);
    QVERIFY2(!request.contains("s%3A"), request);
    m_client->setAddress(m_daemon->address());
    QTRY_COMPARE(m_daemon->requests.size(), 2);
    QVERIFY(!m_daemon->requests.last().contains("Authorization"));
}

void TestClientConnection::anotherAddress()
{
    StandIn other;
    other.greeting = R"({"hello":{"type":"other"}})";
    QSignalSpy changed(m_client.get(), &VorbelClient::addressChanged);
    QSignalSpy disconnected(m_client.get(), &VorbelClient::disconnected);
    m_client->setSchema(s_schema);
    connectAndSettle();
    QTRY_COMPARE(m_daemon->frames.size(), 3);
    m_client->setAddress(m_client->address()); // without effect
    m_client->setAddress(other.address());
    QCOMPARE(m_client->address(), other.address());
    QTRY_COMPARE(m_client->deviceType(), QString("other"));
    QCOMPARE(m_client->state(), VorbelClient::Connected);
    QTRY_COMPARE(other.said(), QStringList{s_schemaFrame});
    QTRY_VERIFY(!m_daemon->isConnected());
    QCOMPARE(changed.size(), 1);
    QVERIFY(disconnected.isEmpty());
}

// The daemon goes on saying things; a socket closed with something unread would take back what was sent.
void TestClientConnection::leavesWhenAllIsHandled()
{
    connectAndSettle();
    m_daemon->answersPings = false;
    QVERIFY(m_client->write({{"a", Bytes(1000000, 'x')}}).isSent());
    m_client.reset();
    for (int message = 0; message < 100; ++message) {
        m_daemon->sayBytes(s_speed600);
    }
    QTRY_COMPARE(m_daemon->frames.filter("bytes").size(), 1);
    m_daemon->sayPong("1");
    QTest::qWait(100);
    QCOMPARE(m_daemon->frames.filter("close"), QStringList());
    m_daemon->answerHeldPings();
    QTRY_COMPARE(m_daemon->frames.filter("close"), QStringList{"close 03e8"});
    QTRY_VERIFY(!m_daemon->isConnected());
}

void TestClientConnection::leavesAfterASecond()
{
    connectAndSettle();
    m_daemon->answersPings = false;
    m_client->close();
    QVERIFY(m_daemon->isConnected());
    QTRY_VERIFY(!m_daemon->isConnected());
}

// Rainy

void TestClientConnection::noDaemon_data()
{
    QTest::addColumn<QByteArray>("greeting");
    QTest::addColumn<QString>("trouble");

    const auto greets = [](const char *text) {
        return QString("no Vorbel daemon: it greets with \"%1\"").arg(text);
    };
    QTest::newRow("no JSON") << Bytes("hi") << greets("hi");
    QTest::newRow("nothing") << Bytes("") << greets("");
    QTest::newRow("no object") << Bytes("[]") << greets("[]");
    QTest::newRow("no hello") << Bytes(R"({"a":1})") << greets(R"({"a":1})");
    QTest::newRow("a hello without a type") << Bytes(R"({"hello":{}})") << greets(R"({"hello":{}})");
    QTest::newRow("a type that is no text")
        << Bytes(R"({"hello":{"type":5}})") << greets(R"({"hello":{"type":5}})");
    QTest::newRow("a long text") << Bytes(100, 'x') << greets(Bytes(60, 'x'));
}

void TestClientConnection::noDaemon()
{
    QFETCH(QByteArray, greeting);
    QFETCH(QString, trouble);
    m_daemon->greeting = greeting;
    QSignalSpy disconnected(m_client.get(), &VorbelClient::disconnected);
    m_client->open();
    QTRY_VERIFY(disconnected.size() >= 2);
    QCOMPARE(m_client->trouble(), trouble);
    QCOMPARE(disconnected.at(0).at(0).toString(), trouble);
    m_daemon->greeting = StandIn().greeting;
    QTRY_VERIFY(m_client->isConnected());
}

void TestClientConnection::nobodyThere()
{
    m_daemon->stopListening();
    connect(m_client.get(), &VorbelClient::disconnected, m_client.get(),
            &VorbelClient::close); // before the next one
    QSignalSpy disconnected(m_client.get(), &VorbelClient::disconnected);
    m_client->open();
    QTRY_COMPARE(disconnected.size(), 1);
    QCOMPARE(disconnected.at(0).at(0).toString(), QString("Connection refused"));
    QCOMPARE(m_client->state(), VorbelClient::Closed);
    m_daemon->listenAgain();
    QTest::qWait(150);
    QVERIFY(m_daemon->requests.isEmpty());
    m_client->open();
    QTRY_VERIFY(m_client->isConnected());
}

void TestClientConnection::noHello()
{
    m_daemon->greeting = Bytes();
    m_client->setPatience(100);
    m_client->open();
    QTRY_COMPARE(m_client->trouble(), QString("it does not answer in time"));
    m_daemon->refusal = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
    QTRY_VERIFY2(m_client->trouble().startsWith("something else than a Vorbel daemon answers ("),
                 qPrintable(m_client->trouble()));
    QVERIFY2(m_client->trouble().contains("401"), qPrintable(m_client->trouble()));
}

void TestClientConnection::valuesBeforeTheHello()
{
    m_daemon->greeting = Bytes();
    m_client->open();
    QTRY_VERIFY(m_daemon->isOpen());
    m_daemon->sayBytes(s_speed600);
    QTRY_COMPARE(m_client->trouble(), QString("no Vorbel daemon: it does not greet"));
}

void TestClientConnection::noAddress()
{
    m_client->setAddress("ws://me:secret@two words");
    m_client->open();
    QCOMPARE(m_client->state(), VorbelClient::Waiting);
    QCOMPARE(m_client->trouble(), QString("\"two words\" is no address of a daemon"));
    m_client->setAddress(m_daemon->address());
    QTRY_VERIFY(m_client->isConnected());
}

void TestClientConnection::passwordIsNotTold()
{
    m_client->setAddress("ws://me:secret@" + m_daemon->address());
    m_daemon->stopListening();
    m_client->open();
    QTRY_COMPARE(m_client->trouble(), QString("Connection refused"));
    QCOMPARE(m_client->write({{"a", 1}}).error,
             QString("Not written: there is no connection to ws://%1: Connection refused")
                 .arg(m_daemon->address()));
}

void TestClientConnection::undecodableMessages()
{
    QSignalSpy undecodable(m_client.get(), &VorbelClient::undecodable);
    QSignalSpy values(m_client.get(), &VorbelClient::valuesReceived);
    connectAndSettle();
    m_daemon->sayBytes(s_hex("82a161a16205"));
    m_daemon->sayBytes(Bytes());
    m_daemon->sayBytes(s_hex("81a161c70313010203"));
    m_daemon->sayBytes(s_speed600);
    QTRY_COMPARE(values.size(), 1);
    QCOMPARE(undecodable.size(), 3);
    QCOMPARE(undecodable.at(0).at(0).toByteArray(), s_hex("82a161a16205"));
    QCOMPARE(undecodable.at(0).at(1).toString(), QString("a name that is no text"));
    QCOMPARE(undecodable.at(1).at(0).toByteArray(), Bytes());
    QCOMPARE(undecodable.at(1).at(1).toString(), QString("it is empty"));
    QCOMPARE(undecodable.at(2).at(0).toByteArray(), s_hex("81a161c70313010203"));
    QVERIFY(m_client->isConnected());
}

void TestClientConnection::otherTexts()
{
    QSignalSpy hellos(m_client.get(), &VorbelClient::helloReceived);
    connectAndSettle();
    m_daemon->sayText("something new");
    m_daemon->sayPong("nothing that was asked");
    m_daemon->sayBytes(s_speed600);
    QTRY_COMPARE(m_client->value("motor.speed"), QVariant(600U));
    QCOMPARE(hellos.size(), 1);
    QVERIFY(m_client->isConnected());
}

void TestClientConnection::refusedSchemas()
{
    QVERIFY(m_client->setSchema(s_schema));
    connectAndSettle();
    QSignalSpy set(m_client.get(), &VorbelClient::schemaSet);
    QVERIFY(!m_client->setSchema({{"a", QJsonObject{{"@mac", 99}, {"@format", "s"}}}}));
    QCOMPARE(m_client->schemaError(), QString("a: \"@mac\" is 99: it must be from 0 to 63"));
    QCOMPARE(m_client->schemaProblems().size(), 2);
    QVERIFY(!hasErrors({m_client->schemaProblems().at(1)}));
    QCOMPARE(set.size(), 1);
    QCOMPARE(m_client->schema(), s_schema);
    QVERIFY(m_client->ownsSchema());

    QJsonObject large = s_schema;
    large.insert("remark", QString(4 << 20, 'x'));
    QVERIFY(!m_client->setSchema(large));
    QVERIFY2(m_client->schemaError().endsWith(" bytes: the daemon closes the connection at more than 4 MiB"),
             qPrintable(m_client->schemaError()));
    QTRY_COMPARE(m_daemon->said(), QStringList{s_schemaFrame});
    QVERIFY(m_client->setSchema({{"a", QJsonObject{{"@mac", 9}, {"@format", "s"}}}})); // a warning
    QCOMPARE(m_client->schemaError(), QString());
    QCOMPARE(m_client->schemaProblems().size(), 1);
}

void TestClientConnection::refusedValues()
{
    m_client->setSchema(s_schema);
    connectAndSettle();
    QTRY_COMPARE(m_daemon->said().size(), 1);
    const WriteResult result = m_client->set("motor.sped", 1);
    QVERIFY(!result.isSent());
    QCOMPARE(result.error,
             QString("Not written: motor.sped: does not exist in the schema (did you mean \"speed\"?)"));
    QCOMPARE(result.problems.size(), 1);
    QCOMPARE(result.problems.at(0).code, QString("unknown-name"));
    QVERIFY(result.written.isEmpty());
    QCOMPARE(m_client->set("motor.setpoint", 400).error,
             QString("Not written: motor.setpoint: 400 times the factor 100 is 40000, which is outside of "
                     "-32768 to 32767"));
    QCOMPARE(m_client->deliver({{"motor", QVariantMap{{"speed", "fast"}}}}).error,
             QString("Not written: motor.speed: takes a number, not \"fast\""));
    QCOMPARE(m_client->set("", 5).error, QString());
    m_client->setChecking(false);
    QCOMPARE(m_client->write({{"a", QPoint()}}).error, QString("Not written: a QPoint cannot be sent"));
    m_client->confirm();
    QTest::qWait(50);
    QCOMPARE(m_daemon->said(), (QStringList{s_schemaFrame, "bytes 80"}));
}

void TestClientConnection::nothingIsWrittenWithoutAConnection()
{
    const QString none = QString("Not written: there is no connection to ws://%1: ").arg(m_daemon->address());
    QCOMPARE(m_client->write({{"a", 1}}).error, none + "the client is closed");
    m_daemon->greeting = Bytes();
    m_client->open();
    QTRY_VERIFY(m_daemon->isOpen());
    QCOMPARE(m_client->write({{"a", 1}}).error, none + "no answer yet");
    QCOMPARE(m_client->deliver({{"a", 1}}).error, none + "no answer yet");
    QCOMPARE(m_client->confirm(), quint64(0));
    m_daemon->sayText(StandIn().greeting);
    QTRY_VERIFY(m_client->isConnected());
    m_daemon->drop();
    QTRY_VERIFY(!m_client->isConnected());
    QCOMPARE(m_client->write({{"a", 1}}).error, none + "the daemon ended the connection");
    QCOMPARE(m_daemon->said(), QStringList());
}

void TestClientConnection::pausesGrow()
{
    m_daemon->stopListening();
    m_client->setPauses(8, 30);
    QSignalSpy disconnected(m_client.get(), &VorbelClient::disconnected);
    m_client->open();
    QTRY_VERIFY(disconnected.size() >= 6);
    const QVector<int> longest{8, 16, 30, 30, 30, 30};
    for (int at = 0; at < longest.size(); ++at) {
        const int pause = disconnected.at(at).at(1).toInt();
        QVERIFY2(pause >= longest.at(at) / 2 && pause <= longest.at(at), qPrintable(QString::number(pause)));
    }
    m_daemon->listenAgain();
    QTRY_VERIFY(m_client->isConnected());
    QTest::qWait(50); // for longer than the longest pause
    const int before = disconnected.size();
    m_daemon->drop();
    QTRY_COMPARE(disconnected.size(), before + 1);
    QVERIFY(disconnected.last().at(1).toInt() <= 8);
}

void TestClientConnection::exceptionsEndInTheClient()
{
    connectAndSettle();
    int seen = 0;
    connect(m_client.get(), &VorbelClient::valuesReceived, this, [&] {
        if (++seen == 1) {
            throw std::runtime_error("a slot of the application");
        }
    });
    m_daemon->sayBytes(s_speed600);
    m_daemon->sayBytes(s_speed600);
    QTRY_COMPARE(seen, 2);
    QCOMPARE(m_log.take(),
             QStringList{"critical: vorbel: an exception ended the handling of a message: a slot of the "
                         "application"});
    QSignalSpy disconnected(m_client.get(), &VorbelClient::disconnected);
    const auto throwing = connect(m_client.get(), &VorbelClient::disconnected, this,
                                  [] { throw std::runtime_error("once more"); });
    m_daemon->drop();
    QTRY_COMPARE(disconnected.size(), 1);
    QTRY_COMPARE(m_client->state(), VorbelClient::Connected);
    QCOMPARE(m_log.take(),
             QStringList{"critical: vorbel: an exception ended the handling of a message: once more"});
    QObject::disconnect(throwing);
}

void TestClientConnection::slotsMayCloseAndDelete()
{
    m_client->setSchema(s_schema);
    connectAndSettle();
    connect(m_client.get(), &VorbelClient::valuesReceived, m_client.get(), &VorbelClient::close);
    m_daemon->sayBytes(s_speed600);
    m_daemon->sayBytes(s_speed600);
    QTRY_COMPARE(m_client->state(), VorbelClient::Closed);
    QTRY_VERIFY(!m_daemon->isConnected());

    m_client->disconnect();
    connect(m_client.get(), &VorbelClient::stateChanged, m_client.get(), &VorbelClient::close);
    m_client->open();
    QCOMPARE(m_client->state(), VorbelClient::Closed);

    m_client->disconnect();
    connect(m_client.get(), &VorbelClient::helloReceived, m_client.get(), &QObject::deleteLater);
    const QPointer<VorbelClient> client = m_client.release();
    client->open();
    QTRY_VERIFY(!client);
    QTRY_VERIFY(!m_daemon->isConnected());
}

QTEST_GUILESS_MAIN(TestClientConnection)
#include "tst_client_connection.moc"
