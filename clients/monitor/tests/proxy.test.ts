import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { once } from "node:events";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { BrowserContext } from "playwright-core";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, expect, onTestFinished, test } from "vitest";
import { Machine, machineSchema } from "../../js/tests/machine.js";
import { dist, startBrowser, startWith } from "./page.js";

const script = resolve(fileURLToPath(import.meta.url), "../../../../packaging/tests/proxy.py");

const machine = new Machine();
let proxy: ChildProcess;
let certificate: string;
/** What lets the browser find the proxy and believe it. */
let trusting: string[];
let browser: BrowserContext;
let endBrowser: () => Promise<void>;

beforeAll(async () => {
    machine.play();
    await machine.startDaemon();
    proxy = spawn("/usr/bin/python3", [script, dist], { stdio: ["pipe", "pipe", "inherit"] });
    const [path] = await once(proxy.stdout!.setEncoding("utf8"), "data");
    certificate = path.trim();
    trusting = [
        "--host-resolver-rules=MAP board.example.com 127.0.0.1",
        `--ignore-certificate-errors-spki-list=${keyHash(certificate)}`,
    ];
    ({ browser, end: endBrowser } = await startBrowser(trusting));
});
afterAll(async () => {
    await endBrowser();
    proxy.stdin!.end();
    await once(proxy, "exit");
    await machine.stop();
});

/** How Chromium names the key of a certificate that it shall trust. */
function keyHash(certificate: string): string {
    const steps = `openssl x509 -in "$0" -noout -pubkey | openssl pkey -pubin -outform der |
                   openssl dgst -sha256 -binary | openssl base64`;
    return execFileSync("sh", ["-c", steps, certificate], { encoding: "utf8" }).trim();
}

test("behind the documented proxy the page finds the daemon by itself, with the password that the browser has", async () => {
    const page = await browser.newPage();
    const complaints: string[] = [];
    page.on("console", (message) => message.type() === "error" && complaints.push(message.text()));
    page.on("pageerror", (error) => complaints.push(String(error)));
    await page.goto("https://alice:secret@board.example.com/");
    await page.getByRole("status").getByText("Connected").waitFor();
    await page.getByText("demo machine").waitFor();
    expect(await page.getByRole("textbox", { name: "address" }).inputValue()).toBe("wss://board.example.com/vorbel");
    expect(complaints).toEqual([]);
});

test("behind the documented proxy the page connects to nobody else, and can still write", async () => {
    // One that the browser trusts, so that only the page's policy is in the way.
    const key = certificate.replace("/certs/", "/private/").replace(/pem$/, "key");
    const stranger = createServer({ cert: readFileSync(certificate), key: readFileSync(key) });
    onTestFinished(() => void stranger.close());
    let visits = 0;
    stranger.on("connection", () => visits++);
    await once(stranger.listen(0, "127.0.0.1"), "listening");
    const { port } = stranger.address() as AddressInfo;

    const page = await browser.newPage();
    await page.goto("https://alice:secret@board.example.com/");
    await page.getByText("demo machine").waitFor();
    await page.getByLabel("Address of the daemon").fill(`wss://board.example.com:${port}`);
    await page.getByRole("button", { name: "Connect" }).click();
    await page.getByText(`nothing answers at wss://board.example.com:${port}`).first().waitFor();
    expect(visits).toBe(0);

    await page.getByLabel("Address of the daemon").fill("wss://board.example.com/vorbel");
    await page.getByRole("button", { name: "Connect" }).click();
    await page.getByText("demo machine").waitFor();
    await page.getByRole("button", { name: "Schema", exact: true }).click();
    await page.getByLabel("Schema as JSON").fill(JSON.stringify(machineSchema));
    await page.getByRole("button", { name: "Send to the daemon" }).click();
    await page.getByRole("button", { name: "Set motor.setpoint" }).click();
    await page.getByLabel("motor.setpoint", { exact: true }).fill("1200");
    await page.keyboard.press("Enter");
    await page.getByText("Handled at").waitFor();
    await expect.poll(() => machine.heard).toEqual(["mac 5 cmd 3: b0 04"]);
});

test("a page that was kept asks for the password when the browser does not know it any more", async () => {
    const profile = mkdtempSync(join(tmpdir(), "vorbel-chromium-"));
    onTestFinished(() => rmSync(profile, { recursive: true, force: true }));
    const credentials = { username: "alice", password: "secret" };
    const once = await startWith(profile, trusting, credentials);
    const first = await once.newPage();
    await first.goto("https://board.example.com/");
    await first.getByText("demo machine").waitFor();
    await first.waitForFunction(() => navigator.serviceWorker.controller);
    const { errors } = await (await once.newCDPSession(first)).send("Page.getAppManifest");
    expect(errors).toEqual([]);
    await once.close();

    const again = await startWith(profile, trusting, credentials);
    onTestFinished(() => again.close());
    const page = await again.newPage();
    await page.goto("https://board.example.com/");
    await page.getByText("demo machine").waitFor();
});
