import { leavesOf, type Schema } from "vorbel";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { now } from "../src/model/clock.js";
import { Batches, readingsOf } from "../src/model/fleet/batches.js";
import { Broker } from "../src/model/fleet/broker.js";
import { parseDone } from "../src/model/fleet/done.js";
import { Fleet, MOST_BOARDS, MOST_COLUMNS } from "../src/model/fleet/fleet.js";
import { brokerUrl, rememberedLogin, rememberLogin } from "../src/model/fleet/login.js";
import { FleetPlots, MOST_LINES } from "../src/model/fleet/plots.js";
import { Shelf } from "../src/model/fleet/shelf.js";
import { parseStatus } from "../src/model/fleet/status.js";
import { levelOf, nameOf, nowOf, partsOf, problemOfPrefix, setOf } from "../src/model/fleet/topics.js";
import type { Memory } from "../src/model/session.js";
import type { BrokerNews, BrokerOrder } from "../src/socket/brokermessages.js";

const PRESS: Schema = {
    motor: {
        speed: { "@mac": 5, "@cmd": 2, "@format": "s", unit: "rpm", warn: [null, 1500], alarm: [0, 2000] },
        setpoint: { "@mac": 5, "@cmd": 3, "@format": "s", scale: 2, unit: "rpm", min: -6000, max: 6000 },
        on: { "@mac": 5, "@cmd": 2, "@skip": 2, "@format": "C", "@asBool": true, labels: { 0: "off", 1: "on" } },
        wave: { "@mac": 6, "@cmd": 1, "@format": "s", "@flushSize": 4 },
    },
};

function newMemory(): Memory & { kept: Map<string, string> } {
    const kept = new Map<string, string>();
    return { kept, load: (name) => kept.get(name), save: (name, text) => void kept.set(name, text) };
}

/** A broker that says what it is told to say. */
class FakePort {
    readonly orders: BrokerOrder[] = [];
    tell: (news: BrokerNews) => void = () => {};

    post(order: BrokerOrder): void {
        this.orders.push(order);
    }

    hear(listener: (news: BrokerNews) => void): void {
        this.tell = listener;
    }

    get subscribed(): string[] {
        const filters = new Set<string>();
        for (const order of this.orders) {
            if ("subscribe" in order) for (const [filter] of order.subscribe) filters.add(filter);
            if ("unsubscribe" in order) for (const filter of order.unsubscribe) filters.delete(filter);
        }
        return [...filters];
    }

    get published() {
        return this.orders.flatMap((order) => ("publish" in order ? [{ id: order.id, ...order.publish }] : []));
    }

    send(topic: string, payload: unknown, retain = false): void {
        const text = typeof payload === "string" ? payload : JSON.stringify(payload);
        this.tell({ messages: [{ topic, text, retain, arrival: now() }] });
    }
}

let port: FakePort;
let broker: Broker;
let memory: ReturnType<typeof newMemory>;
let fleet: Fleet;

beforeEach(() => {
    port = new FakePort();
    broker = new Broker(port);
    memory = newMemory();
    broker.open({ url: "ws://broker/mqtt", user: "operator", password: "secret" });
    fleet = new Fleet(broker, "vorbel", memory);
    port.tell({ state: "connected", reason: "MQTT 5" });
});
afterEach(() => {
    vi.useRealTimers();
});

const online = { online: true, type: "press", id: "7", since: 1790000000000, boot: 1790000000, lost: 0 };
const names = (search = "") => fleet.rows(search).map(({ id }) => id);

describe("the levels of topics", () => {
    test.each([
        ["a/b.c%", "a%2Fb%2Ec%25"],
        ["hall 7", "hall%207"],
        ["+#*>$", "%2B%23%2A%3E%24"],
        ["\u0000\u001f\u007f\u009f", "%00%1F%7F%C2%9F"],
        ["\ufdd0\u{1ffff}", "%EF%B7%90%F0%9F%BF%BF"],
        ["Öl-Tank_🛢", "Öl-Tank_🛢"],
        ["", ""],
    ])("%j stands as %s, and back", (name, level) => {
        expect(levelOf(name)).toBe(level);
        expect(nameOf(level)).toBe(name);
    });

    test.each([
        ["%", "%"],
        ["100%", "100%"],
        ["%4", "%4"],
        ["%zz", "%zz"],
        ["%e4", "%e4"],
        ["%C3%a4", "ä"],
    ])("%s stands for %j", (level, name) => expect(nameOf(level)).toBe(name));

    test("a path has one level for each name", () => {
        expect(nowOf(["motor", "a.b"])).toBe("now/motor/a%2Eb");
        expect(setOf("operator", ["motor", "setpoint"])).toBe("set/operator/motor/setpoint");
    });

    test("the board is the level behind the prefix, which may have several", () => {
        expect(partsOf("plant/hall 1", "plant/hall 1/press7/now/a")).toEqual({ level: "press7", rest: "now/a" });
        expect(partsOf("vorbel", "vorbel2/press7/status")).toBeUndefined();
        expect(partsOf("vorbel", "vorbel/press7")).toBeUndefined();
        expect(partsOf("vorbel", "vorbel//status")).toBeUndefined();
    });

    test.each([
        ["vorbel", undefined],
        ["plant/hall 1", undefined],
        ["", "The prefix is names with / between them"],
        ["/a", "The prefix is names with / between them"],
        ["a/+", "The prefix has no + or #"],
        ["#", "The prefix has no + or #"],
    ])("%j as a prefix: %s", (prefix, problem) => expect(problemOfPrefix(prefix)).toBe(problem));
});

describe("batches", () => {
    const batch = (boot: number, n: number, v: unknown = [[0, { a: n }]]) => JSON.stringify({ boot, n, t: 1000, v });

    test("have the time of each message", () => {
        const taken = new Batches().take('{"boot":1,"n":41,"t":1790000012345,"v":[[0,{"a":1}],[20,{"a":2}]]}');
        expect(taken).toEqual({
            missed: 0,
            messages: [
                { time: 1790000012345, values: { a: 1 } },
                { time: 1790000012365, values: { a: 2 } },
            ],
        });
    });

    test("that come twice or late count once, and those that do not come are counted", () => {
        const batches = new Batches();
        const missed = (boot: number, n: number) => batches.take(batch(boot, n))?.missed;
        expect([missed(5, 7), missed(5, 8), missed(5, 8), missed(5, 7)]).toEqual([0, 0, undefined, undefined]);
        expect([missed(5, 12), missed(6, 0), missed(5, 13), missed(6, 1)]).toEqual([3, 0, undefined, 0]);
    });

    test.each([
        ["null", "it is no batch"],
        ["[]", "it is no batch"],
        ['{"boot":1,"n":-1,"t":1,"v":[]}', "it has no number"],
        ['{"boot":1,"n":1.5,"t":1,"v":[]}', "it has no number"],
        ['{"boot":1,"n":1,"t":1e300,"v":[]}', "it has no values"],
        ['{"boot":1,"n":1,"t":1,"v":{}}', "it has no values"],
        ['{"boot":1,"n":1,"t":1,"v":[1]}', "one of its messages cannot be read"],
        ['{"boot":1,"n":1,"t":1,"v":[["0",{}]]}', "one of its messages has no time"],
    ])("%s is refused: %s", (text, problem) => expect(() => new Batches().take(text)).toThrow(problem));

    test("lists of numbers are arrays, null is no number, and every name is one", () => {
        const values = JSON.parse('{"a":[1,null,2],"b":null,"__proto__":{"c":true},"d":["x"]}');
        const readings = readingsOf(values, undefined) as Record<string, unknown>;
        expect(readings["a"]).toEqual(Float64Array.of(1, NaN, 2));
        expect(readings["b"]).toBeNaN();
        expect(Object.keys(readings)).toEqual(["a", "b", "__proto__", "d"]);
        expect(readings["d"]).toEqual(["x"]);
        expect(({} as Record<string, unknown>)["c"]).toBeUndefined();
    });
});

describe("what a gateway says of itself", () => {
    test("a status", () => {
        expect(parseStatus(JSON.stringify(online))).toEqual(online);
        expect(parseStatus('{"online":false}')).toEqual({ online: false });
        const rough = parseStatus(`{"online":true,"type":5,"id":null,"since":"x","lost":${"9".repeat(400)}}`);
        expect(rough).toEqual({ online: true, type: "", id: undefined, since: undefined, boot: 0, lost: 0 });
    });

    test.each(["", "{", "null", "[]", '{"online":1}'])("%j is no status", (text) => {
        expect(parseStatus(text)).toBeUndefined();
    });

    test("an answer to a write", () => {
        const text =
            '{"user":"operator","path":"motor.setpoint","value":1200,"raw":1200,"time":1790000012400,"ok":true,"error":null}';
        expect(parseDone(text)).toEqual({
            user: "operator",
            path: "motor.setpoint",
            value: 1200,
            raw: 1200,
            ok: true,
            error: "",
        });
        expect(parseDone("[]")).toBeUndefined();
        expect(parseDone('{"ok":"yes"}')).toBeUndefined();
    });
});

describe("the boards", () => {
    test("are asked for by their status and schema, and only what is chosen of their values", () => {
        expect(port.subscribed).toEqual(["vorbel/+/status", "vorbel/+/schema"]);
        expect(fleet.addColumn(" motor.speed ")).toBeUndefined();
        expect(fleet.addColumn("motor.speed")).toBe("It is shown already");
        expect(fleet.addColumn(" ")).toBe("A path is missing");
        expect(port.orders.at(-1)).toEqual({ subscribe: [["vorbel/+/now/motor/speed", 0]] });
        fleet.removeColumn("motor.speed");
        expect(port.orders.at(-1)).toEqual({ unsubscribe: ["vorbel/+/now/motor/speed"] });
        for (let at = 0; at < MOST_COLUMNS; at++) expect(fleet.addColumn(`a.b${at}`)).toBeUndefined();
        expect(fleet.addColumn("one.more")).toBe("20 values are shown, not more");
    });

    test("have name, type, since when, and what was lost", () => {
        port.send("vorbel/hall%207/status", { ...online, lost: 3 }, true);
        const [board] = fleet.rows("");
        expect(board).toMatchObject({ label: "hall 7", type: "press", since: 1790000000000, lost: 3, online: true });
        port.send("vorbel/hall%207/status", { online: false });
        expect(board).toMatchObject({ type: "press", since: undefined, lost: 3, online: false });
        expect(fleet.counts).toEqual({ all: 1, online: 0, warned: 0, alarmed: 0 });
        port.send("vorbel/hall%207/status", "", true);
        expect(names()).toEqual([]);
    });

    test("are listed once their status has come, whatever came before", () => {
        fleet.addColumn("motor.speed");
        port.send("vorbel/press7/now/motor/speed", 5, true);
        expect(names()).toEqual([]);
        port.send("vorbel/press7/status", online, true);
        expect(fleet.rows("")[0]!.cells.get("motor.speed")!.text).toBe("5");
    });

    test("have values with units and labels, and marks by their limits", () => {
        fleet.addColumn("motor.speed");
        fleet.addColumn("motor.on");
        port.send("vorbel/press7/status", online, true);
        port.send("vorbel/press7/now/motor/speed", 1600, true);
        port.send("vorbel/press7/now/motor/on", "true", true);
        port.send("vorbel/press7/schema", PRESS, true); // behind the values
        const [board] = fleet.rows("");
        expect(board!.cells.get("motor.on")!.text).toBe("on");
        expect(board!.cells.get("motor.speed")!.text).toBe("1600 rpm");
        expect(board!.mark).toMatchObject({ level: "warn", side: "high" });
        port.send("vorbel/press7/now/motor/speed", -1);
        expect(board!.mark).toMatchObject({ level: "alarm", side: "low" });
        expect(fleet.counts).toEqual({ all: 1, online: 1, warned: 0, alarmed: 1 });
        port.send("vorbel/press7/now/motor/speed", "");
        expect(board!.cells.has("motor.speed")).toBe(false);
        expect(board!.mark).toBeUndefined();
    });

    test("lose what a column had with the column, and units with the schema", () => {
        fleet.addColumn("motor.speed");
        fleet.sortBy({ path: "motor.speed" });
        port.send("vorbel/press7/status", online, true);
        port.send("vorbel/press7/schema", PRESS, true);
        port.send("vorbel/press7/now/motor/speed", 2500, true);
        const [board] = fleet.rows("");
        expect(board!.mark!.level).toBe("alarm");
        port.send("vorbel/press7/schema", "null", true);
        port.send("vorbel/press7/now/motor/speed", 2501);
        expect(board!.cells.get("motor.speed")!.text).toBe("2501");
        fleet.removeColumn("motor.speed");
        expect([board!.cells.size, fleet.sorting.key]).toEqual([0, "name"]);
    });

    test("are asked for until the last who wants them is gone, and anew with another login", () => {
        const leave = [broker.subscribe("a", 0), broker.subscribe("a", 0)];
        leave[0]!();
        leave[0]!();
        expect(port.subscribed).toContain("a");
        leave[1]!();
        expect(port.subscribed).not.toContain("a");
        port.tell({ unheard: ["b"] });
        expect([...broker.unheard]).toEqual(["b"]);
        broker.open({ url: "ws://broker/mqtt", user: "engineer", password: "" });
        expect([...broker.unheard]).toEqual([]);
    });

    test("are sorted by whatever is chosen; those without it come last", () => {
        vi.useFakeTimers();
        fleet.addColumn("motor.speed");
        const speeds: [string, number | undefined][] = [
            ["press10", 5],
            ["press9", 1700],
            ["mill", undefined],
            ["press2", 2100],
        ];
        for (const [id, speed] of speeds) {
            port.send(`vorbel/${id}/status`, { ...online, type: id.replace(/\d+/, "") }, true);
            port.send(`vorbel/${id}/schema`, PRESS, true);
            if (speed !== undefined) port.send(`vorbel/${id}/now/motor/speed`, speed, true);
        }
        expect(names()).toEqual(["mill", "press2", "press9", "press10"]);
        fleet.sortBy("name");
        expect(names()).toEqual(["press10", "press9", "press2", "mill"]);
        fleet.sortBy({ path: "motor.speed" });
        expect(names()).toEqual(["press10", "press9", "press2", "mill"]);
        fleet.sortBy({ path: "motor.speed" });
        expect(names()).toEqual(["press2", "press9", "press10", "mill"]);
        fleet.sortBy("mark"); // the worst first
        expect(names()).toEqual(["press2", "press9", "mill", "press10"]);
        fleet.sortBy("type");
        expect(names()).toEqual(["mill", "press2", "press9", "press10"]);
    });

    test("are found by words of name, type and state", () => {
        port.send("vorbel/press7/status", online, true);
        port.send("vorbel/mill1/status", { online: false }, true);
        expect(names("PRESS")).toEqual(["press7"]);
        expect(names("offline")).toEqual(["mill1"]);
        expect(names("press offline")).toEqual([]);
    });

    test("columns and order are there again at the next visit, unless they cannot be read", () => {
        fleet.addColumn("motor.speed");
        fleet.sortBy("lost");
        const again = new Fleet(broker, "vorbel", memory);
        expect([again.columns, again.sorting]).toEqual([["motor.speed"], { key: "lost", descending: false }]);
        memory.save("fleet vorbel", '{"columns":[5],"sorting":{}}');
        expect(new Fleet(broker, "vorbel", memory).columns).toEqual([]);
        expect(new Fleet(broker, "other", memory).columns).toEqual([]);
    });

    test("more of them than are listed are said to be there, and take no memory", () => {
        for (let at = 0; at < MOST_BOARDS + 50; at++) port.send(`vorbel/b${at}/status`, online, true);
        expect(fleet.boards.size).toBe(MOST_BOARDS);
        expect(fleet.isFull).toBe(true);
        port.send(`vorbel/${"x".repeat(401)}/status`, online, true);
        expect(fleet.boards.size).toBe(MOST_BOARDS);
    });

    test("what cannot be read is counted, and changes nothing", () => {
        fleet.addColumn("motor.speed");
        port.send("vorbel/press7/status", online, true);
        port.send("vorbel/press7/status", "{");
        port.send("vorbel/press7/now/motor/speed", "1,5");
        port.send("vorbel/press7/now/motor/speed", `"${"x".repeat(100_001)}"`);
        port.tell({ messages: [{ topic: "vorbel/press7/status", text: undefined, retain: false, arrival: now() }] });
        expect(fleet.unreadable).toBe(4);
        expect(fleet.rows("")[0]!.cells.size).toBe(0);
        port.send("vorbel/%3Cb%3E%E2%80%AE/status", { ...online, type: "<img src=x>\u202e" }, true);
        expect(fleet.rows("img")[0]).toMatchObject({ label: "<b>\\u{202e}", type: "<img src=x>\\u{202e}" });
    });
});

describe("the schemas", () => {
    test("that are equal count once, and one without room is told", () => {
        const shelf = new Shelf();
        const long = JSON.stringify(PRESS) + " ".repeat(20 << 20);
        shelf.put("a", long);
        shelf.put("b", long);
        expect(shelf.leavesOf("b")!.has("motor.speed")).toBe(true);
        shelf.put("c", `${long} `);
        expect([...shelf.without]).toEqual(["c"]);
        expect(shelf.leavesOf("c")).toBeUndefined();
        shelf.remove("a");
        shelf.put("b", JSON.stringify(PRESS));
        shelf.put("c", `${long} `);
        expect([...shelf.without]).toEqual([]);
        expect(shelf.paths(2)).toEqual(["motor.on", "motor.setpoint"]);
    });

    test("that cannot be read are none", () => {
        const shelf = new Shelf();
        shelf.put("a", JSON.stringify(PRESS));
        shelf.put("a", "{");
        expect(shelf.leavesOf("a")).toBeUndefined();
    });
});

describe("a board", () => {
    const leafAt = (path: string) => leavesOf(PRESS).find((leaf) => leaf.path.join(".") === path);
    const [speed, setpoint] = [leafAt("motor.speed"), leafAt("motor.setpoint")];
    const open = () => {
        const session = fleet.sessionOf("press7");
        session.connect();
        port.send("vorbel/press7/status", online, true);
        port.send("vorbel/press7/schema", PRESS, true);
        return session;
    };
    const batch = (n: number, values: unknown, boot = 1) =>
        port.send("vorbel/press7/values", { boot, n, t: Date.now() - 100, v: [[50, values]] });
    const done = (more: object) =>
        port.send("vorbel/press7/done", {
            user: "operator",
            path: "motor.setpoint",
            value: 1200,
            raw: 600,
            time: 1,
            ok: true,
            error: null,
            ...more,
        });

    test("is heard of only while it is open", () => {
        const session = fleet.sessionOf("press7");
        expect(session.state).toBe("closed");
        session.connect();
        expect(port.subscribed).toEqual([
            "vorbel/+/status",
            "vorbel/+/schema",
            "vorbel/press7/status",
            "vorbel/press7/schema",
            "vorbel/press7/done",
            "vorbel/press7/values",
        ]);
        expect(session.state).toBe("connecting");
        session.disconnect();
        expect(port.subscribed).toEqual(["vorbel/+/status", "vorbel/+/schema"]);
        batch(0, { motor: { speed: 5 } });
        expect(session.tree.valued).toEqual([]);
        expect(fleet.sessionOf("press7")).toBe(session);
    });

    test("shows readings by its schema, with the times of the gateway", () => {
        const session = open();
        expect([session.state, session.hello]).toEqual(["connected", { type: "press", id: "7" }]);
        batch(0, { motor: { speed: 1200, setpoint: 5, wave: [1, 2, 3, 4] } });
        const node = session.tree.find(["motor", "setpoint"])!;
        expect(node.series!.value).toBe(10);
        expect(now() - node.series!.time).toBeGreaterThan(40);
        expect(now() - node.series!.time).toBeLessThan(70);
        expect(session.tree.find(["motor", "wave"])!.series!.waveform).toEqual(Float64Array.of(1, 2, 3, 4));
    });

    test("of a clock that is ahead, or goes back, nothing comes from the future or before what was there", () => {
        const session = open();
        const at = () => session.tree.find(["motor", "speed"])!.series!.time;
        port.send("vorbel/press7/values", {
            boot: 1,
            n: 0,
            t: Date.now() + 3_600_000,
            v: [[0, { motor: { speed: 1 } }]],
        });
        expect(at()).toBeLessThanOrEqual(now());
        const before = at();
        port.send("vorbel/press7/values", { boot: 1, n: 1, t: 0, v: [[0, { motor: { speed: 2 } }]] });
        expect(at()).toBe(before);
    });

    test("tells of batches that did not come", () => {
        const session = open();
        batch(0, { motor: { speed: 1, setpoint: 1 } });
        batch(3, { motor: { speed: 2 } });
        expect(session.missed).toBe(2);
        const isDoubted = (name: string) => session.tree.find(["motor", name])!.series!.interrupted;
        expect([isDoubted("speed"), isDoubted("setpoint")]).toEqual([false, true]);
        expect(session.log.entries.some(({ text }) => text === "2 batches of values did not come")).toBe(true);
    });

    test("is offline when its gateway says so or the broker is away", () => {
        const session = open();
        port.send("vorbel/press7/status", { online: false });
        expect([session.state, session.reason]).toEqual([
            "waiting",
            "the board is offline: its gateway has no daemon, or the broker has no gateway",
        ]);
        port.send("vorbel/press7/status", online);
        port.tell({ state: "waiting", reason: "the connection was lost" });
        expect([session.state, session.reason]).toEqual(["waiting", "the connection was lost"]);
    });

    test("is written by its topic, and the answer stands beside the value", async () => {
        vi.useFakeTimers({ now: 1790000012345, toFake: ["Date"] });
        const session = open();
        const written = session.write(new Map([[setpoint!, 1200]]));
        const [sent] = port.published;
        expect(sent).toEqual({
            id: 0,
            topic: "vorbel/press7/set/operator/motor/setpoint",
            payload: '{"value":1200,"time":1790000012345}',
        });
        port.tell({ id: 0, outcome: "taken" });
        done({ user: "home", value: 5 }); // another's
        expect(session.tree.find(["motor", "setpoint"])!.answer!.text).toBe("home: 5 (raw 600)");
        await Promise.resolve();
        done({});
        await written;
        expect(session.tree.find(["motor", "setpoint"])!.answer).toMatchObject({ ok: true, text: "1200 (raw 600)" });
        expect(session.sent.kept.entries[0]).toMatchObject({ outcome: "handled", frame: "press7" });
    });

    test("what its gateway refuses is told, and can be tried again", async () => {
        const session = open();
        const written = session.write(new Map([[speed!, 5]]));
        port.tell({ id: 0, outcome: "taken" });
        done({ path: "motor.speed", ok: false, raw: null, error: "operator may not write it" });
        await expect(written).rejects.toThrow("operator may not write it");
        expect(session.refusalOf(session.tree.find(["motor", "speed"])!)).toBeUndefined();
        expect(session.sent.kept.entries[0]!.outcome).toBe("refused");
    });

    test("what the broker refuses is read-only from then on", async () => {
        const session = open();
        const written = session.write(new Map([[setpoint!, 1200]]));
        port.tell({ id: 0, outcome: "refused", reason: "Publish error: Not authorized" });
        await expect(written).rejects.toThrow("The broker refuses it: Publish error: Not authorized");
        const node = session.tree.find(["motor", "setpoint"])!;
        expect(session.refusalOf(node)).toBe(
            "the broker does not let this user write it (Publish error: Not authorized)",
        );
    });

    test("an answer is that to the oldest write which went out", async () => {
        const session = open();
        const first = session.write(new Map([[setpoint!, 1]]));
        port.tell({ id: 0, outcome: "unsent", reason: "there is no connection with the broker" });
        await expect(first).rejects.toThrow("Nothing was written: there is no connection with the broker");
        const second = session.write(new Map([[setpoint!, 1200]]));
        port.tell({ id: 1, outcome: "taken" });
        done({});
        await second;
    });

    test("not more than eight writes of a value wait", async () => {
        const session = open();
        const writes = Array.from({ length: 9 }, () => session.write(new Map([[setpoint!, 1]])));
        await expect(writes[8]).rejects.toThrow("Too many writes wait for an answer");
        expect(port.published).toHaveLength(8);
        for (const { id } of port.published) port.tell({ id, outcome: "refused", reason: "no" });
        await Promise.allSettled(writes);
    });

    test("the schema that comes again changes nothing; that of another client is told", () => {
        const session = open();
        session.startWriting(session.tree.find(["motor", "setpoint"]));
        port.send("vorbel/press7/schema", PRESS, true);
        expect(session.writing).toBe(session.tree.find(["motor", "setpoint"]));
        port.send("vorbel/press7/schema", "null", true);
        expect(session.log.entries[0]!.text).toBe("The daemon has another client's schema");
    });

    test("where no answer comes, nobody knows", async () => {
        vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
        const session = open();
        const written = session.write(new Map([[setpoint!, 1200]]));
        const failure = expect(written).rejects.toThrow("No answer from the board: nothing says whether it was done");
        port.tell({ id: 0, outcome: "taken" });
        await vi.advanceTimersByTimeAsync(4999);
        expect(session.sent.kept.entries[0]!.outcome).toBe("open");
        await vi.advanceTimersByTimeAsync(1);
        await failure;
        expect(session.sent.kept.entries[0]!.outcome).toBe("unconfirmed");
    });

    test("nothing goes out while the page is locked, or the board is not there", async () => {
        const session = open();
        session.lock();
        await expect(session.write(new Map([[setpoint!, 1]]))).rejects.toThrow("The page is locked");
        expect(memory.load("locked")).toBe("yes");
        session.unlock();
        port.send("vorbel/press7/status", { online: false });
        await expect(session.write(new Map([[setpoint!, 1]]))).rejects.toThrow(
            "Nothing was written: the board is offline",
        );
        expect(port.published).toEqual([]);
    });

    test("what is locked on one board, or by the page's address, is locked on all", () => {
        const [one, other] = [open(), fleet.sessionOf("press8")];
        one.lock();
        expect(other.locked).toBe(false);
        other.connect();
        expect(other.locked).toBe(true);
        expect(new Fleet(broker, "vorbel", newMemory(), true).sessionOf("press7").locked).toBe(true);
    });

    test("a connection that ends leaves nobody waiting for the broker", async () => {
        const session = open();
        const written = session.write(new Map([[setpoint!, 1200]]));
        port.tell({ state: "waiting", reason: "the connection was lost" });
        await expect(written).rejects.toThrow("Nothing says whether it was done: the connection was lost");
    });

    test("what it publishes that cannot be read is told, and the rest goes on", () => {
        const session = open();
        for (const topic of ["status", "values", "done"]) port.send(`vorbel/press7/${topic}`, "{");
        port.send("vorbel/press7/schema", '{"a":{"@mac":-1,"@format":"s"}}');
        const told = session.log.entries.filter(({ kind }) => kind === "problem").map(({ text }) => text);
        expect(told.reverse()).toEqual([
            "status: skipped a message",
            "values: skipped a batch",
            "done: skipped a message",
            "The board's schema cannot be used",
        ]);
        batch(0, { motor: { speed: 7 } });
        expect(session.tree.find(["motor", "speed"])!.series!.value).toBe(7);
    });

    test("more names than any board has are not taken", () => {
        const session = open();
        batch(0, Object.fromEntries(Array.from({ length: 50_010 }, (_, at) => [`x${at}`, at])));
        expect(session.tree.valued.length).toBe(50_000);
        expect(session.log.entries[0]!.detail).toBe("the board has more than 50000 names");
    });

    test("what is kept of its view is its own", () => {
        const session = open();
        session.view.set({ search: "motor" });
        expect([...memory.kept.keys()]).toEqual(["view vorbel/press7/"]);
    });
});

describe("plots of several boards", () => {
    test("draw what the boards' sessions know, and let go of those that are not drawn any more", () => {
        const plots = new FleetPlots(fleet);
        for (const id of ["press7", "press8"]) {
            port.send(`vorbel/${id}/status`, online, true);
            plots.toggle(fleet.boards.get(id)!, "motor.speed");
            port.send(`vorbel/${id}/status`, online, true); // again, as it is asked for
            port.send(`vorbel/${id}/schema`, PRESS, true);
            port.send(`vorbel/${id}/values`, { boot: 1, n: 0, t: Date.now(), v: [[0, { motor: { speed: 5 } }]] });
        }
        const [one, other] = plots.plots.nodes;
        expect([one!.dotted, other!.dotted]).toEqual(["press7.motor.speed", "press8.motor.speed"]);
        expect(one!.series).toBe(fleet.sessionOf("press7").tree.find(["motor", "speed"])!.series);
        expect(one!.leaf!.meaning.unit).toBe("rpm");
        expect(plots.sourceOf(other!)).toEqual({ board: "press8", path: "motor.speed" });
        expect(plots.lineAt(fleet.boards.get("press8")!, "motor.speed")).toBe(1);
        plots.toggle(fleet.boards.get("press7")!, "motor.speed");
        expect(fleet.sessionOf("press7").state).toBe("closed");
        plots.release(fleet.sessionOf("press8"));
        expect(fleet.sessionOf("press8").state).toBe("connected");
    });

    test("are not more than can be told apart", () => {
        const plots = new FleetPlots(fleet);
        for (let at = 0; at <= MOST_LINES; at++) {
            port.send(`vorbel/b${at}/status`, online, true);
            plots.toggle(fleet.boards.get(`b${at}`)!, "a");
        }
        expect(plots.plots.nodes.length).toBe(MOST_LINES);
    });
});

describe("the way in", () => {
    test.each([
        ["", "https://board.example.com/x/?fleet", "wss://board.example.com/mqtt"],
        ["/mqtt", "http://127.0.0.1:8080/", "ws://127.0.0.1:8080/mqtt"],
        ["wss://broker:8884/ws", "https://board.example.com/", "wss://broker:8884/ws"],
        ["wss://broker/mqtt#there", "https://board.example.com/", "wss://broker/mqtt"],
        ["https://broker/mqtt", "https://board.example.com/", "wss://broker/mqtt"],
    ])("%j on the page %s is %s", (text, page, url) => expect(brokerUrl(text, page)).toBe(url));

    test.each([
        ["mqtt://broker", "The address begins with ws:// or wss://"],
        ["wss://me:secret@broker", "User and password have fields of their own"],
        ["wss://[", "The address is that of a WebSocket listener, such as wss://broker.example.com/mqtt"],
    ])("%s is refused: %s", (text, problem) => expect(() => brokerUrl(text, "https://page/")).toThrow(problem));

    test("is remembered only for the same broker and boards, and forgotten again", () => {
        const entry = { url: "wss://broker/mqtt", prefix: "vorbel", user: "me", password: "secret" };
        rememberLogin(memory, undefined);
        expect(memory.kept.size).toBe(0);
        rememberLogin(memory, entry);
        expect(rememberedLogin(memory, entry.url, "vorbel")).toEqual(entry);
        expect(rememberedLogin(memory, "wss://stranger/mqtt", "vorbel")).toBeUndefined();
        expect(rememberedLogin(memory, entry.url, "other")).toBeUndefined();
        rememberLogin(memory, undefined);
        expect(JSON.stringify([...memory.kept])).not.toContain("secret");
    });
});
