-- The schema the service relies on. The service itself never runs DDL: apply this file once to an
-- empty database (it runs as one transaction, so a failure leaves nothing behind).

BEGIN;

CREATE TYPE user_role AS ENUM ('USER', 'ADMIN');
CREATE TYPE project_type AS ENUM ('FRONTEND', 'BACKEND');
CREATE TYPE document_type AS ENUM ('CERTIFICATE', 'DOCUMENT');

-- E-mail addresses are indexed but not unique: registration checks them itself.
CREATE TABLE users (
  id          bigserial PRIMARY KEY,
  created_at  timestamptz,
  updated_at  timestamptz,
  email       text,
  password    text NOT NULL,
  name        text,
  avatar_path text,
  roles       user_role[] NOT NULL DEFAULT '{USER}'
);
CREATE INDEX users_email_idx ON users (email);

CREATE TABLE categories (
  id         bigserial PRIMARY KEY,
  created_at timestamptz,
  updated_at timestamptz,
  title      text NOT NULL
);

-- No cascading deletes: the services remove dependent rows themselves, or refuse.
CREATE TABLE stack_items (
  id          bigserial PRIMARY KEY,
  created_at  timestamptz,
  updated_at  timestamptz,
  title       text NOT NULL,
  icon        text,
  category_id bigint REFERENCES categories (id)
);
CREATE INDEX stack_items_category_id_idx ON stack_items (category_id);

CREATE TABLE projects (
  id          bigserial PRIMARY KEY,
  created_at  timestamptz,
  updated_at  timestamptz,
  date        timestamptz,
  slug        text NOT NULL UNIQUE,
  description text,
  source_code text,
  repository  text,
  title       text,
  is_nda      boolean NOT NULL DEFAULT false,
  role        text,
  url         text,
  type        project_type[] NOT NULL DEFAULT '{FRONTEND}',
  photos      jsonb NOT NULL DEFAULT '[]'
);

CREATE TABLE documents (
  id         bigserial PRIMARY KEY,
  created_at timestamptz,
  updated_at timestamptz,
  title      text NOT NULL DEFAULT '',
  path       text,
  type       document_type NOT NULL DEFAULT 'DOCUMENT'
);

CREATE TABLE stack_item_projects (
  stack_item_id bigint REFERENCES stack_items (id),
  project_id    bigint REFERENCES projects (id),
  PRIMARY KEY (stack_item_id, project_id)
);

COMMIT;
