-- The two procedures the program calls through the REST interface:
--   POST /rest/v1/rpc/mirvo_settings_snapshot  {}
--   POST /rest/v1/rpc/mirvo_save_settings      {"p_document": ..., "p_expected_version": ...}
-- Both run as the calling user (security invoker), so row-level security applies to them too.
-- After deploying, reload the REST layer's schema cache: notify pgrst, 'reload schema';

-- The signed-in user's settings as one object. Without stored settings: exists false, version
-- null, empty lists.
create or replace function public.mirvo_settings_snapshot()
returns jsonb
language plpgsql
stable
security invoker
set search_path = ''
as $$
declare
  v_uid uuid := auth.uid();
  v_row public.mirvo_settings%rowtype;
begin
  if v_uid is null then
    raise exception 'not signed in' using errcode = '42501';
  end if;
  select * into v_row from public.mirvo_settings s where s.user_id = v_uid;
  if not found then
    return jsonb_build_object('exists', false, 'version', null, 'profile', jsonb_build_object(),
                              'preferences', jsonb_build_object(), 'rules', jsonb_build_array(),
                              'gallery_items', jsonb_build_array());
  end if;
  return jsonb_build_object(
    'exists', true,
    'version', v_row.version,
    'profile', jsonb_build_object('display_name', v_row.display_name),
    'preferences', jsonb_build_object('settings', v_row.settings),
    'rules', coalesce((
      select jsonb_agg(jsonb_build_object(
               'event_type', r.event_type, 'event_key', r.event_key,
               'trigger_count', r.trigger_count, 'effect', r.effect, 'amount', r.amount,
               'enabled', r.enabled, 'label', r.label) order by r.position)
      from public.mirvo_rules r where r.user_id = v_uid), jsonb_build_array()),
    'gallery_items', coalesce((
      select jsonb_agg(jsonb_build_object(
               'gift_id', g.gift_id, 'label', g.label, 'image_url', g.image_url,
               'display_order', g.display_order, 'style', g.style) order by g.position)
      from public.mirvo_gallery_items g where g.user_id = v_uid), jsonb_build_array()));
end;
$$;

-- Stores the document when p_expected_version is the version the snapshot reports right now
-- (null or empty when nothing is stored yet) and returns {"version": <new version>}.
--
-- A stale version is answered as HTTP 409 with body code "40001". It must not be raised as a real
-- serialization failure (SQLSTATE 40001): the REST layer would retry that transaction without
-- end. SQLSTATE 'PGRST' with a JSON message and status detail passes straight to the client.
create or replace function public.mirvo_save_settings(p_document jsonb, p_expected_version text)
returns jsonb
language plpgsql
volatile
security invoker
set search_path = ''
as $$
declare
  v_uid uuid := auth.uid();
  v_current text;
  v_version text := gen_random_uuid()::text;
  v_expected text := nullif(p_expected_version, '');
  v_rules jsonb := p_document -> 'rules';
  v_items jsonb := p_document -> 'gallery_items';
  v_conflict constant text :=
    '{"code":"40001","message":"the settings were changed elsewhere","details":null,"hint":null}';
begin
  if v_uid is null then
    raise exception 'not signed in' using errcode = '42501';
  end if;
  if jsonb_typeof(p_document) is distinct from 'object'
     or jsonb_typeof(p_document -> 'profile') is distinct from 'object'
     or jsonb_typeof(p_document -> 'preferences') is distinct from 'object'
     or jsonb_typeof(v_rules) is distinct from 'array'
     or jsonb_typeof(v_items) is distinct from 'array'
     or jsonb_array_length(v_rules) > 42 or jsonb_array_length(v_items) > 40
     -- The snapshot of what is stored must fit in the 1 MiB the program reads of a reply.
     or octet_length(p_document::text) > 1048576 then
    raise exception 'document has the wrong shape' using errcode = '22023';
  end if;

  select s.version into v_current from public.mirvo_settings s where s.user_id = v_uid for update;
  if found then
    if v_expected is distinct from v_current then
      raise sqlstate 'PGRST' using message = v_conflict, detail = '{"status":409,"headers":{}}';
    end if;
    update public.mirvo_settings
       set version = v_version,
           display_name = p_document -> 'profile' ->> 'display_name',
           settings = p_document -> 'preferences',
           updated_at = now()
     where user_id = v_uid;
  else
    if v_expected is not null then
      raise sqlstate 'PGRST' using message = v_conflict, detail = '{"status":409,"headers":{}}';
    end if;
    -- No row to lock yet: two first saves meet at the primary key. The second waits for the
    -- first to commit, inserts nothing and gets the conflict.
    insert into public.mirvo_settings (user_id, version, display_name, settings)
    values (v_uid, v_version, p_document -> 'profile' ->> 'display_name', p_document -> 'preferences')
    on conflict (user_id) do nothing;
    if not found then
      raise sqlstate 'PGRST' using message = v_conflict, detail = '{"status":409,"headers":{}}';
    end if;
  end if;

  delete from public.mirvo_rules r where r.user_id = v_uid;
  insert into public.mirvo_rules
    (user_id, position, event_type, event_key, trigger_count, effect, amount, enabled, label)
  select v_uid, e.ord, e.row ->> 'event_type', e.row ->> 'event_key',
         (e.row ->> 'trigger_count')::integer, e.row ->> 'effect', (e.row ->> 'amount')::integer,
         (e.row ->> 'enabled')::boolean, e.row ->> 'label'
    from jsonb_array_elements(v_rules) with ordinality as e(row, ord);

  delete from public.mirvo_gallery_items g where g.user_id = v_uid;
  insert into public.mirvo_gallery_items
    (user_id, position, gift_id, label, image_url, display_order, style)
  select v_uid, e.ord, e.row ->> 'gift_id', coalesce(e.row ->> 'label', ''),
         coalesce(e.row ->> 'image_url', ''), coalesce((e.row ->> 'display_order')::integer, 0),
         e.row -> 'style'
    from jsonb_array_elements(v_items) with ordinality as e(row, ord);

  return jsonb_build_object('version', v_version);
end;
$$;

-- Default rights of the hosted project taken back first, as for the tables.
revoke all on function public.mirvo_settings_snapshot() from public, anon, authenticated;
revoke all on function public.mirvo_save_settings(jsonb, text) from public, anon, authenticated;
grant execute on function public.mirvo_settings_snapshot() to authenticated;
grant execute on function public.mirvo_save_settings(jsonb, text) to authenticated;
