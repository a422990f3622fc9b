#!/usr/bin/env python3
"""Writes the benchmark's catalogue as SQL on standard output.

    bench/seed.py PHOTOS_FILE > seed.sql

PHOTOS_FILE lists the public paths of uploaded photos ("/uploads/photos/<name>"), one a line;
each project takes the next four, wrapping round when there are fewer than it needs. The data is
the same on every run (fixed random seed, fixed timestamps), so figures compare across runs:
5 categories, 40 stack items, 30 projects with 6 stack items, 4 photos and a description of 300
to 800 characters each, 20 documents. Users come through the API, where their hashes are made.
"""

import datetime
import json
import random
import sys

CATEGORIES = ["Languages", "Frameworks", "Databases", "Infrastructure", "Tools"]
STACK_PER_CATEGORY = 8
PROJECTS = 30
STACK_PER_PROJECT = 6
PHOTOS_PER_PROJECT = 4
DOCUMENTS = 20

WORDS = (
    "service interface latency cache schema query index render layout route token session "
    "upload image archive deploy pipeline monitor metric release branch review module bundle "
    "script worker queue socket stream buffer parser encoder storage backup mirror cluster "
    "replica shard tenant invoice catalogue checkout search filter sort paginate accessible "
    "responsive offline sync migrate refactor benchmark profile trace"
).split()


def sql(value):
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    return "'" + str(value).replace("'", "''") + "'"


def stamp(t):
    return sql(t.strftime("%Y-%m-%d %H:%M:%S.%f+00"))


def sentence(rng):
    words = [rng.choice(WORDS) for _ in range(rng.randint(6, 14))]
    return " ".join(words).capitalize() + "."


def description(rng):
    target = rng.randint(300, 800)
    text = ""
    while len(text) < target:
        text += ("" if not text else " ") + sentence(rng)
    text = text[:target]
    # Exactly `target` characters, without a dangling space at the cut.
    return text[:-1] + "." if text.endswith(" ") else text


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        photos = [line.strip() for line in f if line.strip()]
    if not photos:
        sys.exit("seed: no photo paths given")

    rng = random.Random(20240601)
    base = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    tick = iter(range(1, 1_000_000))

    def next_time():
        return base + datetime.timedelta(minutes=next(tick))

    out = ["BEGIN;"]
    out.append("TRUNCATE stack_item_projects, projects, stack_items, categories, documents "
               "RESTART IDENTITY;")

    for title in CATEGORIES:
        t = next_time()
        out.append(f"INSERT INTO categories (created_at, updated_at, title) "
                   f"VALUES ({stamp(t)}, {stamp(t)}, {sql(title)});")

    stack_ids = []
    for c in range(len(CATEGORIES)):
        for i in range(STACK_PER_CATEGORY):
            t = next_time()
            n = len(stack_ids) + 1
            out.append(
                "INSERT INTO stack_items (created_at, updated_at, title, icon, category_id) "
                f"VALUES ({stamp(t)}, {stamp(t)}, {sql(f'Tech {n:02d}')}, "
                f"{sql(f'/uploads/icons/tech-{n:02d}.svg')}, {c + 1});")
            stack_ids.append(n)

    photo_at = 0
    for p in range(1, PROJECTS + 1):
        t = next_time()
        title = f"Portfolio project {p:02d}"
        slug = f"portfolio-project-{p:02d}"
        nda = p % 10 == 0
        shots = []
        for _ in range(PHOTOS_PER_PROJECT):
            shots.append(photos[photo_at % len(photos)])
            photo_at += 1
        kinds = "{FRONTEND,BACKEND}" if p % 3 == 0 else ("{BACKEND}" if p % 3 == 1 else "{FRONTEND}")
        out.append(
            "INSERT INTO projects (created_at, updated_at, date, slug, description, source_code, "
            "repository, title, is_nda, role, url, type, photos) VALUES ("
            f"{stamp(t)}, {stamp(t)}, {stamp(base - datetime.timedelta(days=30 * p))}, "
            f"{sql(slug)}, {sql(description(rng))}, "
            f"{sql(f'/uploads/source-code/project-{p:02d}.zip')}, "
            f"{sql(f'https://git.example.test/portfolio/project-{p:02d}')}, {sql(title)}, "
            f"{sql(nda)}, {sql('Lead developer' if p % 2 else 'Back-end developer')}, "
            f"{sql(f'https://project-{p:02d}.example.test/')}, {sql(kinds)}, "
            f"{sql(json.dumps(shots, separators=(',', ':')))});")
        for s in rng.sample(stack_ids, STACK_PER_PROJECT):
            out.append(f"INSERT INTO stack_item_projects (stack_item_id, project_id) "
                       f"VALUES ({s}, {p});")

    for d in range(1, DOCUMENTS + 1):
        t = next_time()
        kind = "CERTIFICATE" if d % 2 else "DOCUMENT"
        out.append(
            "INSERT INTO documents (created_at, updated_at, title, path, type) VALUES ("
            f"{stamp(t)}, {stamp(t)}, {sql(f'Document {d:02d}')}, "
            f"{sql(f'/uploads/documents/document-{d:02d}.pdf')}, {sql(kind)});")

    out.append("COMMIT;")
    print("\n".join(out))


if __name__ == "__main__":
    main()
