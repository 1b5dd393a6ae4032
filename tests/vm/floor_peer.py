#!/usr/bin/python3
"""The shortest identity exchange two plain D-Bus clients of bluetoothd can have: the floor
the helper's timings are measured against. It knows nothing of the helper's packet format.

  floor_peer.py serve ADAPTER SERVICE_UUID      publish a request and a response characteristic,
                                                advertise, answer each write with a notification
  floor_peer.py connect ADAPTER SERVICE_UUID    discover, stop discovery, connect, subscribe,
                                                write a random challenge, read the answer

Prints "EPOCH_SECONDS STEP" lines as the steps happen. The answer to a challenge is the first
16 bytes of its SHA-256, so that it fits one notification at any MTU. connect exits 0 once the
answer checked out, 1 after a minute without it.
"""

import hashlib
import os
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BLUEZ = "org.bluez"
ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
CHARACTERISTIC = "org.bluez.GattCharacteristic1"
PROPERTIES = "org.freedesktop.DBus.Properties"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
LIMIT_SECONDS = 60


def step(text):
    print(f"{time.time():.6f} {text}", flush=True)


def answer_to(challenge):
    return hashlib.sha256(bytes(challenge)).digest()[:16]


def request_uuid(service):
    return service[:-1] + "1"


def response_uuid(service):
    return service[:-1] + "2"


class Characteristic(dbus.service.Object):
    def __init__(self, bus, path, service_path, uuid, flags):
        super().__init__(bus, path)
        self.path, self.service_path, self.uuid, self.flags = path, service_path, uuid, flags
        self.on_write = None

    def properties(self):
        return {CHARACTERISTIC: {"Service": dbus.ObjectPath(self.service_path), "UUID": self.uuid,
                                 "Flags": dbus.Array(self.flags, signature="s")}}

    @dbus.service.method(CHARACTERISTIC, in_signature="aya{sv}")
    def WriteValue(self, value, options):
        if self.on_write:
            self.on_write(value)

    @dbus.service.method(CHARACTERISTIC)
    def StartNotify(self):
        step("subscribed")

    @dbus.service.method(CHARACTERISTIC)
    def StopNotify(self):
        pass

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def notify(self, value):
        self.PropertiesChanged(CHARACTERISTIC, {"Value": dbus.Array(value, signature="y")}, [])


class Application(dbus.service.Object):
    def __init__(self, bus, service):
        self.path = "/floor"
        super().__init__(bus, self.path)
        self.service_path = self.path + "/service0"
        self.service_uuid = service
        self.request = Characteristic(bus, self.service_path + "/char0", self.service_path,
                                      request_uuid(service), ["write"])
        self.response = Characteristic(bus, self.service_path + "/char1", self.service_path,
                                       response_uuid(service), ["notify"])
        self.request.on_write = lambda value: (step("challenge written"),
                                               self.response.notify(answer_to(value)))

    @dbus.service.method(OBJECT_MANAGER, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        objects = {dbus.ObjectPath(self.service_path): {
            "org.bluez.GattService1": {"UUID": self.service_uuid, "Primary": True}}}
        for characteristic in (self.request, self.response):
            objects[dbus.ObjectPath(characteristic.path)] = characteristic.properties()
        return objects


class Advertisement(dbus.service.Object):
    def __init__(self, bus, service):
        self.path = "/floor/advertisement"
        super().__init__(bus, self.path)
        self.service = service

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"Type": "peripheral", "ServiceUUIDs": dbus.Array([self.service], signature="s"),
                "Discoverable": dbus.Boolean(True)}

    @dbus.service.method("org.bluez.LEAdvertisement1")
    def Release(self):
        pass


def fail(loop, text):
    step("failed: " + text)
    loop.quit()


def serve(bus, loop, adapter_path, service):
    application = Application(bus, service)
    advertisement = Advertisement(bus, service)
    adapter = bus.get_object(BLUEZ, adapter_path)
    step("registering")
    dbus.Interface(adapter, "org.bluez.GattManager1").RegisterApplication(
        application.path, {}, reply_handler=lambda: step("service registered"),
        error_handler=lambda error: fail(loop, str(error)))
    dbus.Interface(adapter, "org.bluez.LEAdvertisingManager1").RegisterAdvertisement(
        advertisement.path, {}, reply_handler=lambda: step("advertising"),
        error_handler=lambda error: fail(loop, str(error)))
    # Kept until the process is ended.
    return application, advertisement


class Central:
    def __init__(self, bus, loop, adapter_path, service):
        self.bus, self.loop, self.adapter_path, self.service = bus, loop, adapter_path, service
        self.adapter = dbus.Interface(bus.get_object(BLUEZ, adapter_path), ADAPTER)
        self.device = None
        self.challenge = os.urandom(32)
        self.response_path = None
        self.succeeded = False
        manager = dbus.Interface(bus.get_object(BLUEZ, "/"), OBJECT_MANAGER)
        self.uuids = {str(path): [str(u) for u in interfaces[DEVICE].get("UUIDs", [])]
                      for path, interfaces in manager.GetManagedObjects().items() if DEVICE in interfaces}
        bus.add_signal_receiver(self.interfaces_added, "InterfacesAdded", OBJECT_MANAGER, BLUEZ)
        bus.add_signal_receiver(self.properties_changed, "PropertiesChanged", PROPERTIES, BLUEZ,
                                path_keyword="path")

    def start(self):
        # Stamped before the filter, as the helper's "available" comes before its filter too.
        step("discovering")
        self.adapter.SetDiscoveryFilter({"UUIDs": dbus.Array([self.service], signature="s"),
                                         "Transport": "le"})
        self.adapter.StartDiscovery()

    def interfaces_added(self, path, interfaces):
        if DEVICE in interfaces:
            self.uuids[str(path)] = [str(u) for u in interfaces[DEVICE].get("UUIDs", [])]
            self.seen(str(path))

    def properties_changed(self, interface, changed, invalidated, path):
        path = str(path)
        if interface == DEVICE:
            if "UUIDs" in changed:
                self.uuids[path] = [str(u) for u in changed["UUIDs"]]
            if "RSSI" in changed or "UUIDs" in changed:
                self.seen(path)
            if path == self.device and changed.get("ServicesResolved"):
                step("services resolved")
                self.subscribe()
        elif interface == CHARACTERISTIC and path == self.response_path and "Value" in changed:
            value = bytes(changed["Value"])
            if value != answer_to(self.challenge):
                return fail(self.loop, "wrong answer " + value.hex())
            step("answer read")
            self.succeeded = True
            self.loop.quit()

    def seen(self, path):
        if self.device or not path.startswith(self.adapter_path + "/"):
            return
        if self.service not in [u.lower() for u in self.uuids.get(path, [])]:
            return
        self.device = path
        step("found")
        # A plain client stops discovery before it connects.
        self.adapter.StopDiscovery(reply_handler=lambda: None, error_handler=lambda error: None)
        device = dbus.Interface(self.bus.get_object(BLUEZ, path), DEVICE)
        step("connect called")
        device.Connect(timeout=30, reply_handler=lambda: self.connected(),
                       error_handler=lambda error: fail(self.loop, "Connect: " + str(error)))

    def connected(self):
        step("connected")
        resolved = self.bus.get_object(BLUEZ, self.device).Get(DEVICE, "ServicesResolved",
                                                               dbus_interface=PROPERTIES)
        if resolved:
            self.subscribe()

    def subscribe(self):
        if self.response_path:
            return
        manager = dbus.Interface(self.bus.get_object(BLUEZ, "/"), OBJECT_MANAGER)
        request_path = None
        for path, interfaces in manager.GetManagedObjects().items():
            if not str(path).startswith(self.device + "/") or CHARACTERISTIC not in interfaces:
                continue
            uuid = str(interfaces[CHARACTERISTIC]["UUID"]).lower()
            if uuid == request_uuid(self.service):
                request_path = str(path)
            elif uuid == response_uuid(self.service):
                self.response_path = str(path)
        if not request_path or not self.response_path:
            return fail(self.loop, "characteristics not found")
        response = dbus.Interface(self.bus.get_object(BLUEZ, self.response_path), CHARACTERISTIC)
        request = dbus.Interface(self.bus.get_object(BLUEZ, request_path), CHARACTERISTIC)

        def write():
            step("subscribed")
            request.WriteValue(dbus.Array(self.challenge, signature="y"), {"type": "request"},
                               reply_handler=lambda: step("challenge written"),
                               error_handler=lambda error: fail(self.loop, "WriteValue: " + str(error)))

        response.StartNotify(reply_handler=write,
                             error_handler=lambda error: fail(self.loop, "StartNotify: " + str(error)))

    def disconnect(self):
        if self.device:
            try:
                dbus.Interface(self.bus.get_object(BLUEZ, self.device), DEVICE).Disconnect(timeout=5)
            except dbus.DBusException:
                pass


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("serve", "connect"):
        print(__doc__, file=sys.stderr)
        return 2
    role, adapter, service = sys.argv[1], sys.argv[2], sys.argv[3].lower()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    loop = GLib.MainLoop()
    adapter_path = "/org/bluez/" + adapter
    if role == "serve":
        kept = serve(bus, loop, adapter_path, service)
        loop.run()
        del kept
        return 1
    central = Central(bus, loop, adapter_path, service)
    GLib.timeout_add_seconds(LIMIT_SECONDS, lambda: fail(loop, "no answer in time"))
    central.start()
    loop.run()
    central.disconnect()
    return 0 if central.succeeded else 1


if __name__ == "__main__":
    sys.exit(main())
