# A proxy from the pool (GET /random; 503 while the pool is empty), and a page fetched through it.
import requests
proxy = "http://" + requests.get("http://127.0.0.1:19731/random", timeout=5).text
print(requests.get("http://example.com/", proxies={"http": proxy, "https": proxy}, timeout=30).text)
