#!/usr/bin/env python3
"""Prints a presigned GET URL (SigV4, query-string form, valid one hour) for one stored object.

    bench/presign.py ENDPOINT BUCKET KEY ACCESS_KEY SECRET_KEY

ENDPOINT is host:port of the store, reached over plain HTTP with path-style addressing.
"""

import datetime
import hashlib
import hmac
import sys
import urllib.parse

REGION = "us-east-1"


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    endpoint, bucket, key, access, secret = sys.argv[1:]
    now = datetime.datetime.now(datetime.timezone.utc)
    stamp, day = now.strftime("%Y%m%dT%H%M%SZ"), now.strftime("%Y%m%d")
    scope = f"{day}/{REGION}/s3/aws4_request"

    def enc(v):
        return urllib.parse.quote(v, safe="-_.~")

    query = {
        "X-Amz-Algorithm": "AWS4-HMAC-SHA256",
        "X-Amz-Credential": f"{access}/{scope}",
        "X-Amz-Date": stamp,
        "X-Amz-Expires": "3600",
        "X-Amz-SignedHeaders": "host",
    }
    canonical_query = "&".join(f"{enc(k)}={enc(v)}" for k, v in sorted(query.items()))
    path = f"/{bucket}/" + urllib.parse.quote(key, safe="/-_.~")
    request = "\n".join(["GET", path, canonical_query, f"host:{endpoint}", "", "host",
                         "UNSIGNED-PAYLOAD"])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", stamp, scope,
                         hashlib.sha256(request.encode()).hexdigest()])

    def mac(k, m):
        return hmac.new(k, m.encode(), hashlib.sha256).digest()

    signing_key = mac(mac(mac(mac(("AWS4" + secret).encode(), day), REGION), "s3"), "aws4_request")
    signature = hmac.new(signing_key, to_sign.encode(), hashlib.sha256).hexdigest()
    print(f"http://{endpoint}{path}?{canonical_query}&X-Amz-Signature={signature}")


if __name__ == "__main__":
    main()
