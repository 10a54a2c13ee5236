// Prints what comes from the bus and writes one value: values ADDRESS SCHEMA
#include <vorbel/vorbelclient.h>

#include <QCoreApplication>
#include <QDebug>

int main(int count, char *words[])
{
    QCoreApplication application(count, words);
    VorbelClient client(words[1]); // a host, host:port, ws://... or wss://user:password@...
    QObject::connect(&client, &VorbelClient::valuesReceived,
                     [](const Vorbel::Values &values) { qInfo() << values.flat(); });
    QObject::connect(&client, &VorbelClient::stateChanged, [&client] {
        qInfo() << client.state() << client.trouble();
        if (client.isConnected()) {
            client.set("motor.setpoint", 1200);
        }
    });
    if (!client.loadSchema(words[2])) {
        qFatal("%s", qPrintable(client.schemaError()));
    }
    client.open();
    return QCoreApplication::exec();
}
