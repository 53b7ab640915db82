"""The S3 peers that scripts/peers starts (moto_server, radosgw): their settings from the
environment, unique buckets, and a few signed calls for checking what marlith stored."""
import datetime
import hashlib
import hmac
import itertools
import os
import urllib.error
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

import pytest

_counter = itertools.count()
NS = "{http://s3.amazonaws.com/doc/2006-03-01/}"


def peer(name):
    """(url, key, secret) of a peer, or a loud skip when scripts/peers did not start it."""
    if name == "moto":
        url, key, secret = os.environ.get("MARLITH_TEST_MOTO_URL"), "testing", "testing"
        label = "moto_server"
    else:
        url = os.environ.get("MARLITH_TEST_RGW_URL")
        key, secret = os.environ.get("MARLITH_TEST_RGW_ACCESS_KEY"), os.environ.get("MARLITH_TEST_RGW_SECRET_KEY")
        label = "radosgw"
    if not url:
        print(f"\n*** skipped: {label} not found (run under scripts/peers) ***")
        pytest.skip(f"skipped: {label} not found")
    return url, key, secret


def _sign(method, url, key, secret, body=b""):
    parts = urllib.parse.urlsplit(url)
    now = datetime.datetime.now(datetime.timezone.utc)
    amz, day = now.strftime("%Y%m%dT%H%M%SZ"), now.strftime("%Y%m%d")
    payload = hashlib.sha256(body).hexdigest()
    q = sorted(urllib.parse.parse_qsl(parts.query, keep_blank_values=True))
    cq = "&".join(f"{urllib.parse.quote(k, safe='-_.~')}={urllib.parse.quote(v, safe='-_.~')}" for k, v in q)
    headers = {"host": parts.netloc, "x-amz-content-sha256": payload, "x-amz-date": amz}
    signed = ";".join(sorted(headers))
    canon = "\n".join([method, parts.path or "/", cq, "".join(f"{k}:{headers[k]}\n" for k in sorted(headers)),
                       signed, payload])
    scope = f"{day}/us-east-1/s3/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz, scope, hashlib.sha256(canon.encode()).hexdigest()])
    k = ("AWS4" + secret).encode()
    for part in (day, "us-east-1", "s3", "aws4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    sig = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
    headers["Authorization"] = f"AWS4-HMAC-SHA256 Credential={key}/{scope}, SignedHeaders={signed}, Signature={sig}"
    return headers


def call(peer_info, method, path, body=b""):
    url, key, secret = peer_info
    full = url + path
    req = urllib.request.Request(full, data=body if method in ("PUT", "POST") else None, method=method,
                                 headers=_sign(method, full, key, secret, body))
    try:
        with urllib.request.urlopen(req, timeout=20) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def new_bucket(peer_info, stem="e2e"):
    name = f"{stem}-{os.getpid()}-{next(_counter)}"
    status, _, body = call(peer_info, "PUT", f"/{name}")
    assert status == 200, body
    return name


def keys(peer_info, bucket, prefix=""):
    status, _, body = call(peer_info, "GET", f"/{bucket}?list-type=2&prefix={urllib.parse.quote(prefix)}")
    assert status == 200, body
    return sorted(e.text for e in ET.fromstring(body).iter(f"{NS}Key"))


def open_uploads(peer_info, bucket):
    status, _, body = call(peer_info, "GET", f"/{bucket}?uploads")
    assert status == 200, body
    return [e.text for e in ET.fromstring(body).iter(f"{NS}UploadId")]


def head(peer_info, bucket, key):
    return call(peer_info, "HEAD", f"/{bucket}/{urllib.parse.quote(key)}")


def azurite():
    """(base URL, account, key) of Azurite, or a loud skip."""
    url = os.environ.get("MARLITH_TEST_AZURITE_URL")
    if not url:
        print("\n*** skipped: azurite not found (run under scripts/peers) ***")
        pytest.skip("skipped: azurite not found")
    return url, os.environ["MARLITH_TEST_AZURITE_ACCOUNT"], os.environ["MARLITH_TEST_AZURITE_KEY"]


def az_call(info, method, path, query=()):
    import base64
    import email.utils
    base, account, key = info
    parts = urllib.parse.urlsplit(base + path)
    headers = {"x-ms-date": email.utils.formatdate(usegmt=True), "x-ms-version": "2021-08-06"}
    canon = "".join(f"{k}:{headers[k]}\n" for k in sorted(headers))
    resource = f"/{account}{parts.path}" + "".join(f"\n{k}:{v}" for k, v in sorted(query))
    # urllib gives a PUT body a form content type unless one is set: set and sign it.
    ctype = "application/octet-stream" if method == "PUT" else ""
    to_sign = f"{method}\n\n\n\n\n{ctype}\n\n\n\n\n\n\n{canon}{resource}"
    sig = base64.b64encode(hmac.new(base64.b64decode(key), to_sign.encode(), hashlib.sha256).digest()).decode()
    headers["Authorization"] = f"SharedKey {account}:{sig}"
    if ctype:
        headers["Content-Type"] = ctype
    url = base + path + ("?" + urllib.parse.urlencode(list(query)) if query else "")
    req = urllib.request.Request(url, data=b"" if method == "PUT" else None, method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=20) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def new_container(info):
    name = f"e2e-{os.getpid()}-{next(_counter)}"
    status, _, body = az_call(info, "PUT", f"/{name}", [("restype", "container")])
    assert status == 201, body
    return name


def az_keys(info, container, prefix):
    status, _, body = az_call(info, "GET", f"/{container}",
                              [("comp", "list"), ("prefix", prefix), ("restype", "container")])
    assert status == 200, body
    return sorted(e.text for e in ET.fromstring(body).iter("Name"))
