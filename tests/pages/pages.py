"""The service's pages in Chromium (headless, driven by Selenium), as a person meets them.

    pages.py config  BASE SCREENSHOT   ticks "Debug Logging", sets the battery update
                                       frequency to 30 and submits the form
    pages.py swagger BASE SCREENSHOT   opens the API browser page and lists the operations
                                       it shows

BASE is the service's address (http://127.0.0.1:PORT). Prints one line of JSON with what
the page showed, or {"skipped": reason} when the browser or the page's scripts are missing.
"""
import json
import os
import shutil
import sys
import tempfile
import urllib.parse
import urllib.request

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError as error:
    print(json.dumps({"skipped": f"python3-selenium is missing: {error}"}))
    sys.exit(0)

CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"
METHODS = ("get", "put", "post", "delete", "patch", "options", "head")


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                     "--window-size=1280,1600", f"--user-data-dir={profile}",
                     # Only this machine: every other name resolves to nothing.
                     "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(DRIVER), options=options)


def config(driver, base, screenshot):
    driver.get(base + "/config")
    wait = WebDriverWait(driver, 30)
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "button.submit-btn"))
    fields = [element.get_attribute("name") for element in driver.find_elements(By.CSS_SELECTOR, "form [name]")]
    logging_box = driver.find_element(By.ID, "logging")
    was_logging = logging_box.is_selected()
    # The box itself is drawn by the style sheet; a person clicks its label.
    driver.find_element(By.CSS_SELECTOR, 'label[for="logging"]').click()
    frequency = driver.find_element(By.ID, "battery-frequency")
    frequency.clear()
    frequency.send_keys("30")
    driver.save_screenshot(screenshot)
    driver.find_element(By.CSS_SELECTOR, "button.submit-btn").click()
    wait.until(lambda d: d.find_elements(By.TAG_NAME, "h4"))
    outcome = driver.find_element(By.TAG_NAME, "h4").text
    errors = [item.text for item in driver.find_elements(By.TAG_NAME, "li")]
    driver.get(base + "/config")
    wait.until(lambda d: d.find_elements(By.ID, "battery-frequency"))
    return {"fields": fields, "wasLogging": was_logging, "outcome": outcome, "errors": errors,
            "logging": driver.find_element(By.ID, "logging").is_selected(),
            "frequency": driver.find_element(By.ID, "battery-frequency").get_attribute("value")}


def fetch_json(url):
    with urllib.request.urlopen(url, timeout=20) as answer:
        return json.load(answer)


# Every (method, path) the served description holds, its path items read as the page reads them.
def described_operations(base):
    root_url = base + "/openapi.json"
    root = fetch_json(root_url)
    operations = set()
    for path, item in root["paths"].items():
        if "$ref" in item:
            item = fetch_json(urllib.parse.urljoin(root_url, item["$ref"]))
        operations.update((method, path) for method in item if method in METHODS)
    return operations


def swagger(driver, base, screenshot):
    driver.get(base + "/swagger")
    if driver.find_elements(By.ID, "swagger-assets-missing"):
        return {"skipped": "the API browser page's scripts are not part of this build"}
    WebDriverWait(driver, 60).until(lambda d: d.find_elements(By.CSS_SELECTOR, ".opblock .opblock-summary-path"))
    shown = set()
    for block in driver.find_elements(By.CSS_SELECTOR, ".opblock"):
        method = block.find_element(By.CSS_SELECTOR, ".opblock-summary-method").text.lower()
        path = block.find_element(By.CSS_SELECTOR, ".opblock-summary-path").get_attribute("data-path")
        shown.add((method, path))
    driver.save_screenshot(screenshot)
    described = described_operations(base)
    # Failures the page met: scripts, documents or requests it could not load.
    problems = [entry["message"] for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
    return {"shown": len(shown), "described": len(described),
            "missing": sorted(f"{m} {p}" for m, p in described - shown),
            "unexpected": sorted(f"{m} {p}" for m, p in shown - described),
            "title": driver.title, "problems": problems}


def main():
    page, base, screenshot = sys.argv[1:4]
    for program in (CHROMIUM, DRIVER):
        if not os.access(program, os.X_OK):
            print(json.dumps({"skipped": f"{program} is missing"}))
            return
    profile = tempfile.mkdtemp(prefix="qdrm-chromium-")
    driver = browser(profile)
    try:
        result = config(driver, base, screenshot) if page == "config" else swagger(driver, base, screenshot)
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    print(json.dumps(result))


main()
