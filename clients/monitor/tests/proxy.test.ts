import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { once } from "node:events";
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { BrowserContext } from "playwright-core";
import { afterAll, beforeAll, expect, test } from "vitest";
import { Machine } from "../../js/tests/machine.js";
import { dist, startBrowser } from "./page.js";

const script = resolve(fileURLToPath(import.meta.url), "../../../../packaging/tests/proxy.py");

const machine = new Machine();
let proxy: ChildProcess;
let browser: BrowserContext;
let endBrowser: () => Promise<void>;

beforeAll(async () => {
    machine.play();
    await machine.startDaemon();
    proxy = spawn("/usr/bin/python3", [script, dist], { stdio: ["pipe", "pipe", "inherit"] });
    const [certificate] = await once(proxy.stdout!.setEncoding("utf8"), "data");
    ({ browser, end: endBrowser } = await startBrowser([
        "--host-resolver-rules=MAP board.example.com 127.0.0.1",
        `--ignore-certificate-errors-spki-list=${keyHash(certificate.trim())}`,
    ]));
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
