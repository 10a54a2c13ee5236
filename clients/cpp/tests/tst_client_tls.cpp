// VorbelClient and a proxy that encrypts and asks for a password.
#include "vorbel/vorbelclient.h"

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QSslKey>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>

class TestClientTls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void trustedCertificate();
    void untrustedCertificate();

private:
    QTemporaryDir m_folder;
    QSslConfiguration m_serverTls;
    QList<QSslCertificate> m_certificates;
};

// Says hello to all that come.
class Proxy
{
public:
    explicit Proxy(const QSslConfiguration &tls) : m_server("proxy", QWebSocketServer::SecureMode)
    {
        m_server.setSslConfiguration(tls);
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QWebSocketServer::newConnection, &m_server, [this] {
            QWebSocket *socket = m_server.nextPendingConnection();
            socket->setParent(&m_server);
            login = socket->request().rawHeader("Authorization");
            socket->sendTextMessage(R"({"hello":{"type":"gateway"}})");
        });
    }

    QString address() const { return QString("wss://me:secret@localhost:%1").arg(m_server.serverPort()); }

    QByteArray login;

private:
    QWebSocketServer m_server;
};

void TestClientTls::initTestCase()
{
    const QString key = m_folder.filePath("key.pem");
    const QString certificate = m_folder.filePath("certificate.pem");
    QProcess openssl;
    openssl.start("openssl",
                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                   "-addext", "subjectAltName=DNS:localhost", "-keyout", key, "-out", certificate});
    QVERIFY(openssl.waitForFinished() && openssl.exitCode() == 0);
    QFile keyFile(key);
    QVERIFY(keyFile.open(QIODevice::ReadOnly));
    m_certificates = QSslCertificate::fromPath(certificate);
    QCOMPARE(m_certificates.size(), 1);
    m_serverTls = QSslConfiguration::defaultConfiguration();
    m_serverTls.setPrivateKey(QSslKey(&keyFile, QSsl::Rsa));
    m_serverTls.setLocalCertificate(m_certificates.first());
}

void TestClientTls::trustedCertificate()
{
    Proxy proxy(m_serverTls);
    VorbelClient client(proxy.address());
    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    trusting.setCaCertificates(m_certificates);
    client.setSslConfiguration(trusting);
    client.open();
    QTRY_VERIFY2(client.isConnected(), qPrintable(client.trouble()));
    QCOMPARE(client.deviceType(), QString("gateway"));
    QCOMPARE(proxy.login, "Basic " + QByteArray("me:secret").toBase64());
}

void TestClientTls::untrustedCertificate()
{
    Proxy proxy(m_serverTls);
    VorbelClient client(proxy.address());
    QSignalSpy disconnected(&client, &VorbelClient::disconnected);
    client.open();
    QTRY_VERIFY(!disconnected.isEmpty());
    QVERIFY2(client.trouble().contains("certificate"), qPrintable(client.trouble()));
    QVERIFY(!client.trouble().contains("secret"));
    QVERIFY(!client.isConnected());
    QVERIFY(proxy.login.isNull());
}

QTEST_GUILESS_MAIN(TestClientTls)
#include "tst_client_tls.moc"
